#include "terminal-recovery/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "os/number.h"
#include "os/utf8.h"

namespace orvel::recovery {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void remove_leftover_temp_files(const std::string& dir, std::uint64_t now_ms, std::uint64_t min_age_ms) {
  const std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return;
  constexpr std::string_view kMarker = ".json.tmp-";
  for (;;) {
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) break;  // end, or a read failure: stop either way
    const std::string_view name(entry->d_name);
    if (!os::is_valid_utf8(name)) continue;
    const std::size_t at = name.rfind(kMarker);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = name.substr(at + kMarker.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) continue;
    const auto stamp = os::parse_unsigned(rest.substr(dash + 1));
    if (!stamp) continue;
    const std::uint64_t age = now_ms > *stamp ? now_ms - *stamp : 0;
    if (age < min_age_ms) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d.get()), entry->d_name, 0) != 0) break;
  }
}

}  // namespace orvel::recovery
