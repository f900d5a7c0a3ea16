#pragma once

// Tells, without waiting, whether something a caller keeps a result of has
// changed: entries of a directory, one file (written, replaced or removed),
// the end of a process. One inotify descriptor and one process descriptor per
// process, all behind one epoll descriptor, so a look costs one call when
// nothing happened. A change is seen by the first look after the call that
// made it returned (the kernel queues the event within that call), whoever
// made it. Not thread-safe: callers serialise.

#include <sys/types.h>

#include <expected>
#include <compare>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "os/error.h"
#include "os/fd.h"

namespace orvel::os {

class ChangeWatch {
 public:
  static std::expected<ChangeWatch, Error> create();

  // Every entry of `dir` whose name ends in `suffix` made, written, renamed or
  // removed, and the directory itself going; while `dir` does not exist, its
  // coming (watched in the nearest existing parent: call again after a change
  // to watch the entries).
  std::expected<void, Error> watch_directory(const std::string& dir, std::string_view suffix = "");
  // The file at `path` written, replaced or removed; while its directory does
  // not exist, that directory's coming (as above).
  std::expected<void, Error> watch_file(const std::string& path);
  // The end of process `pid`; ESRCH when it has ended already.
  std::expected<void, Error> watch_process(pid_t pid);
  // Stops watching every process.
  void forget_processes();

  // Whether anything watched happened since the last call (an error reading
  // the events counts as a change).
  bool changed();

 private:
  ChangeWatch() = default;
  // Which entries of a watched directory count.
  struct Names {
    std::string text;
    bool suffix = false;  // names ending in text; else the one name
    auto operator<=>(const Names&) const = default;
  };
  std::expected<void, Error> watch_in(const std::string& dir, Names names);

  Fd epoll_;
  Fd inotify_;
  std::map<int, std::set<Names>> names_;  // by watch
  std::map<pid_t, Fd> processes_;
};

}  // namespace orvel::os
