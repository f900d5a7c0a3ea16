#include "task-transfer/stores/files.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "os/trusted_path.h"
#include "task-transfer/protocol/base64.h"

namespace orvel::transfer_stores {

namespace tp = transfer_protocol;

std::string encoded_id(std::string_view id) {
  return tp::base64_encode({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()},
                           tp::Base64Form::UrlSafeUnpadded);
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string encoded_json_path(const std::string& dir, std::string_view name) {
  return join_path(dir, encoded_id(name) + ".json");
}

IoError io_error(std::string_view what, const std::string& path, const os::Error& e) {
  return IoError{e.code, fmt::format("{} {}: {}", what, path, e.text())};
}

std::expected<void, WriteFailure> write_private_file(const std::string& state_dir, const std::string& dir,
                                                     const std::string& path, std::string_view text,
                                                     const os::TempNamer& temp_namer, os::Durability durability) {
  if (auto made = os::make_private_dirs(state_dir, dir); !made) {
    return std::unexpected(WriteFailure{io_error("creating", dir, made.error()), false});
  }
  auto written = os::write_file_atomically(path, text, temp_namer, durability);
  if (!written) {
    const os::AtomicWriteError& e = written.error();
    return std::unexpected(WriteFailure{IoError{e.error.code, fmt::format("writing {}: {}", path, e.text())},
                                        e.stage == os::AtomicWriteError::Stage::SyncDir});
  }
  return {};
}

std::expected<void, TransferError> check_state_dir(const std::string& state_dir) {
  const auto unsafe = [&](const std::string& why) {
    return std::unexpected(TransferError(TransferError::InvalidConfig{fmt::format("unsafe state directory {}: {}", state_dir, why)}));
  };
  // The path is checked first, then what is missing of it made: nothing is
  // made or changed through a path that is refused.
  auto dir = os::open_trusted_dir(state_dir, os::Missing::Make);
  if (!dir) {
    if (dir.error().kind == os::UntrustedPath::Kind::Unmade) {
      return std::unexpected(TransferError(io_error("creating", state_dir, dir.error().error)));
    }
    return unsafe(dir.error().text());
  }
  if (auto owned = os::check_owned_below(dir->get(), state_dir); !owned) return unsafe(owned.error().text());
  return {};
}

os::TempNamer timestamped_temp_namer(std::string_view fallback) {
  return [fallback = std::string(fallback)](const std::string& path, std::uint32_t attempt) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = fallback;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    std::string out = fmt::format("{}{}.{}.{}", dir, name, ::getpid(), nanos);
    if (attempt > 0) out += fmt::format(".{}", attempt);
    return out + ".tmp";
  };
}

}  // namespace orvel::transfer_stores
