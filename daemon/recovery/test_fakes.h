#pragma once

// Fake recovery services for tests: shell scripts that log what they read and
// answer (or misbehave) as told.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvel::daemon::recovery {

// A fake service: logs "START <pid>" and then every line it reads into
// received.log of its snapshot directory, and answers with `cases` (sh case
// arms over "$line").
inline constexpr std::string_view kAnswering = R"SH(
    *'"type":"StartSession"'*) echo '{"type":"Ok"}' ;;
    *'"type":"GetSnapshot"'*)
      id=$(printf '%s' "$line" | sed 's/.*"sessionId":"\([^"]*\)".*/\1/')
      printf '{"type":"Snapshot","sessionId":"%s","serialized":"fake","cols":80,"rows":24,"cursorRow":0,"cursorCol":0,"cursorVisible":true,"savedAt":1,"sequence":2}\n' "$id" ;;
    *'"type":"FlushAndShutdown"'*) echo '{"type":"Ok"}'; exit 0 ;;
)SH";

inline std::string fake_script(std::string_view cases, std::string_view prelude = "") {
  return fmt::format(R"SH(#!/bin/sh
log="$ORVEL_TERMINAL_RECOVERY_DIR/received.log"
echo "START $$" >> "$log"
{}
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  case "$line" in
{}
  esac
done
)SH",
                     prelude, cases);
}

}  // namespace orvel::daemon::recovery
