#include "task-transfer/protocol/peers.h"

#include <fmt/format.h>

#include "task-transfer/protocol/reading.h"

namespace orvel::transfer_protocol {

// ---------------------------------------------------------------- records

std::expected<std::vector<PeerRecord>, json::Error> read_trusted_peers(std::string_view text) {
  return read_text<std::vector<PeerRecord>>(text);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto seconds_part = floor<seconds>(since_epoch);
  const std::int64_t nanos = (since_epoch - seconds_part).count();
  const sys_days day = floor<days>(sys_seconds(seconds_part));
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> clock(seconds_part - day.time_since_epoch());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  if (nanos % 1000000 == 0 && nanos != 0) out += fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0 && nanos != 0) out += fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0) out += fmt::format(".{:09}", nanos);
  out += "+00:00";
  return out;
}

std::string trusted_peers_text(const std::vector<PeerRecord>& peers) {
  std::string out;
  json::Writer w(out, json::Layout::Indented);
  encode(w, peers);
  return out;
}

bool peer_supports_authenticated_requests(std::uint32_t protocol_version, std::string_view capabilities_json) {
  if (protocol_version < 2) return false;
  auto doc = json::Value::parse(capabilities_json, kTextOptions);
  if (!doc || !doc->is_object()) return false;
  const json::Value* enabled = doc->find("authenticatedTaskRequests");
  const json::Value* version = doc->find("authenticatedTaskRequestVersion");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool() && version != nullptr && version->is_u64() &&
         version->as_u64() != 0;
}

}  // namespace orvel::transfer_protocol
