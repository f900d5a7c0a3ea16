// Directories only this user (and root) can change: where a program may keep
// what it trusts, such as keys and the peers they admit.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "os/error.h"
#include "os/fd.h"

namespace orvel::os {

// Why what a path names could be changed by someone else.
struct UntrustedPath {
  enum class Kind {
    Foreign,     // it belongs to another user (`owner`)
    Writable,    // a directory others may add to or rename in
    Unexamined,  // it could not be looked at (`error`)
    Unmade,      // a missing directory could not be made (`error`)
  } kind;
  std::string path;  // the directory, link or file at fault
  uid_t owner = 0;
  Error error{};

  // "<path> belongs to another user (uid <n>)", "<path> is writable by other
  // users", "cannot examine <path>: <error>", "cannot create <path>: <error>".
  std::string text() const;
};

// Whether open_trusted_dir makes the directories of the path that are missing.
enum class Missing { Refuse, Make };

// Opens directory `dir`, checking on the way that nobody but this user and
// root can change what it names: every directory the path passes through and
// every link it follows (resolved as the kernel would) belongs to one of
// them, none of those directories is writable by others (by group members
// only when the group is its owner's alone, by another user or group through
// its ACL never; a sticky directory such as /tmp passes, as others may not
// rename there what they do not own), and `dir` itself is this user's. A
// relative `dir` starts at the working directory. With Missing::Make, a
// directory of the path that is missing is made where the walk finds it, once
// the directory it goes in has passed (`dir` itself 0700, those on the way
// 0755 less the umask): nothing is made or changed on a path that is refused.
// `dir` is set to mode 0700 and returned open.
std::expected<Fd, UntrustedPath> open_trusted_dir(const std::string& dir, Missing missing = Missing::Refuse);

// The first entry below the directory open at `dir_fd` (at `path`) that is
// not this user's, looked for all the way down without following links.
std::expected<void, UntrustedPath> check_owned_below(int dir_fd, const std::string& path);

}  // namespace orvel::os
