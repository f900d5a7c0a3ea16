#include "os/path_id.h"

namespace orvel::os {

bool is_safe_path_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '/' || c == '\\' || c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace orvel::os
