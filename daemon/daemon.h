#pragma once

// The daemon process: start-up in its fixed order, serving, and the orderly
// stop on SIGTERM.
//
// Start-up: directory, lifecycle audit, crash handler, file log, trust roots,
// start-up lock, predecessor takeover, shared state, pid file, socket, banner,
// current-log link, "event=daemon_published", SIGTERM task, accept loop. The
// pid file and the socket appear only after takeover, so a client that can
// connect always finds the adopted sessions. The start-up lock (flock on
// "daemon.lock") spans the takeover check to the bind: of two daemons started
// at once exactly one serves, the other exits 1.

#include <string>
#include <string_view>

namespace orvel::daemon {

inline constexpr std::string_view kVersionLine = "orvel-daemon 0.0.0 (unknown @ unknown)\n";
inline constexpr std::string_view kUsageText =
    "orvel-daemon\n\nUsage: orvel-daemon [--version] [--help]\n";

// Exit statuses: 0 after the two flags and an orderly stop, 1 for a refused
// start, 101 for a fatal error.
inline constexpr int kExitRefused = 1;

// Handles "--version"/"-V" and "--help"/"-h" in the first argument; true when
// the program must exit (the text is printed).
bool handle_command_line_flags(int argc, char** argv);

// Runs the daemon; returns only by ending the process.
[[noreturn]] void run_daemon(int argc, char** argv);

}  // namespace orvel::daemon
