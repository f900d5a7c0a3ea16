#include "task-transfer/protocol/encoding.h"

#include <fmt/format.h>

namespace orvel::transfer_protocol {

std::expected<std::string, TransferError> encode_task_id_segment(std::string_view task_id) {
  if (task_id.size() > kMaxTaskIdBytes) {
    return std::unexpected(TransferError::Protocol{
        fmt::format("task ID exceeds {} UTF-8 bytes (received {})", kMaxTaskIdBytes, task_id.size())});
  }
  for (unsigned char c : task_id) {
    if (c < 32 || c == 127) return std::unexpected(TransferError::Protocol{"task ID contains an ASCII control character"});
  }
  std::string segment = percent_encode_query_value(task_id);
  if (auto refused = refuse_dot_segment(segment); !refused) return std::unexpected(std::move(refused.error()));
  return segment;
}

std::expected<void, TransferError> refuse_dot_segment(std::string_view encoded_segment) {
  if (encoded_segment == "." || encoded_segment == "..") {
    return std::unexpected(TransferError::Protocol{std::string(kDotSegmentTaskId)});
  }
  return {};
}

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orvel::transfer_protocol
