#pragma once

// Texts from a peer that become part of a URL of the desktop server: a task id
// as one path segment below "/v1/tasks/", paths and references as query
// values. Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay; every other byte of the
// UTF-8 text becomes "%" and two upper-case hex digits, so no peer text can
// add a segment or a parameter: "../x" -> "..%2Fx", "a b&c=d" -> "a%20b%26c%3Dd".

#include <expected>
#include <string>
#include <string_view>

#include "task-transfer/protocol/errors.h"

namespace orvel::transfer_protocol {

inline constexpr std::size_t kMaxTaskIdBytes = 1024;

// Protocol errors: "task ID exceeds 1024 UTF-8 bytes (received {})", "task ID
// contains an ASCII control character" (a byte below 32 or 127), and
// kDotSegmentTaskId for "." and "..".
std::expected<std::string, TransferError> encode_task_id_segment(std::string_view task_id);
std::string percent_encode_query_value(std::string_view text);

// "." and ".." stay themselves when encoded ("." is unreserved), and a server
// that normalises its paths would read them as this or the parent directory:
// such an id is refused before any request is built.
inline constexpr std::string_view kDotSegmentTaskId = R"(task ID must not be "." or "..")";
std::expected<void, TransferError> refuse_dot_segment(std::string_view encoded_segment);

}  // namespace orvel::transfer_protocol
