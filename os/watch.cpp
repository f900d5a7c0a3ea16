#include "os/watch.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvel::os {

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                       IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::expected<void, Error> add_to_epoll(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(Error::last());
  return {};
}

}  // namespace

std::expected<ChangeWatch, Error> ChangeWatch::create() {
  ChangeWatch watch;
  watch.epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch.epoll_) return std::unexpected(Error::last());
  watch.inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.inotify_) return std::unexpected(Error::last());
  if (auto added = add_to_epoll(watch.epoll_.get(), watch.inotify_.get()); !added) {
    return std::unexpected(added.error());
  }
  return watch;
}

std::expected<void, Error> ChangeWatch::watch_in(const std::string& dir, Names names) {
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kEntryEvents | IN_ONLYDIR);
  if (wd < 0) {
    const Error error = Error::last();
    // Not there yet: watch for it to come.
    if (error.code == ENOENT && dir != "/" && dir != ".") {
      auto [parent, own_name] = split_path(dir);
      return watch_in(parent, Names{std::move(own_name)});
    }
    return std::unexpected(error);
  }
  names_[wd].insert(std::move(names));
  return {};
}

std::expected<void, Error> ChangeWatch::watch_directory(const std::string& dir, std::string_view suffix) {
  return watch_in(dir, Names{std::string(suffix), true});
}

std::expected<void, Error> ChangeWatch::watch_file(const std::string& path) {
  auto [dir, name] = split_path(path);
  return watch_in(dir, Names{std::move(name)});
}

std::expected<void, Error> ChangeWatch::watch_process(pid_t pid) {
  if (processes_.contains(pid)) return {};
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (!fd) return std::unexpected(Error::last());
  if (auto added = add_to_epoll(epoll_.get(), fd.get()); !added) return std::unexpected(added.error());
  processes_.emplace(pid, std::move(fd));
  return {};
}

void ChangeWatch::forget_processes() { processes_.clear(); }  // closing drops them from the epoll set

bool ChangeWatch::changed() {
  std::array<epoll_event, 16> ready{};
  const int n = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), 0);
  if (n < 0) return errno != EINTR;
  bool seen = false;
  for (int i = 0; i < n; ++i) {
    if (ready[static_cast<std::size_t>(i)].data.fd != inotify_.get()) {
      seen = true;  // a process ended (it stays ready until forgotten)
      continue;
    }
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) seen = true;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const std::string_view name(buffer.data() + at + sizeof event, ::strnlen(buffer.data() + at + sizeof event, event.len));
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          seen = true;
          continue;
        }
        auto it = names_.find(event.wd);
        if (it == names_.end()) continue;
        if (event.mask & IN_IGNORED) {  // the directory went: watched again on the caller's next watch call
          names_.erase(it);
          seen = true;
          continue;
        }
        if (event.len == 0) seen = true;  // the directory itself
        for (const Names& names : it->second) {
          if (names.suffix ? name.ends_with(names.text) : name == names.text) seen = true;
        }
      }
    }
  }
  return seen;
}

}  // namespace orvel::os
