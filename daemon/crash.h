#pragma once

// Fatal errors and crash logs.
//
// A fatal error is a programming error or a start-up failure the daemon cannot
// go on from: it is logged, written to a crash log
// "orvel-daemon-panic_<pid>_<secs>.log" in the daemon directory, reported on
// standard error, and the process exits with status 101. The same happens for an
// exception that escapes a task or thread (std::terminate) and for the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT; not in sanitizer builds,
// whose own reports come first).
//
// Locks are never left "poisoned": a thread that fails while holding one ends
// the process, so no later holder can see a half-made change. The refusal
// texts that other programs give for a poisoned lock are therefore never sent.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace orvel::daemon {

// Names the calling thread (for crash logs and the kernel's thread name).
// Threads that never call it are "<unnamed>"; the program's first thread is "main".
void set_thread_name(const char* name);
const char* current_thread_name();

// Installs the terminate handler and the fatal-signal handlers that write crash
// logs into `daemon_dir`. Called once during start-up.
void install_crash_handler(std::string_view daemon_dir);

// The crash log's file name; `attempt` > 0 when earlier names of the same
// second were taken: "orvel-daemon-panic_42_1700000000_1.log".
std::string crash_log_name(long pid, std::uint64_t secs, unsigned attempt);

// Writes a crash log with this description; returns its path (empty when it
// could not be written, or before install_crash_handler).
std::string write_crash_log(std::string_view info);

// Log, crash log, standard error ("<message>"), exit 101.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace orvel::daemon
