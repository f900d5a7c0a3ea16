// A stand-in agent tool for the tests: it ignores its arguments and runs the
// script named by FAKE_AGENT_SCRIPT, one action per line:
//   out TEXT          TEXT and "\n" on stdout
//   err TEXT          TEXT and "\n" on stderr
//   raw-out TEXT      TEXT on stdout, no line end ("\n" escapes allowed: \n)
//   read              one stdin line (appended to FAKE_AGENT_STDIN_LOG when set); exit 0 at EOF
//   read-bytes N      N bytes of stdin, however the lines go (not logged); exit 0 at EOF
//   serve             for every stdin line: log it, then an assistant text and a result; exit 0 at EOF
//   flood N           N assistant text events, as fast as stdout takes them
//   big-line N        one stdout line of N bytes
//   sleep MS
//   wait-file PATH    until PATH exists
//   close-stdout
//   pid FILE          its pid appended to FILE as a line
//   grandchild FILE   a process of its own group that appends its pid to FILE and sleeps
//   exit CODE
// Blank lines and lines starting with "#" are skipped.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool read_stdin_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (const char* log = std::getenv("FAKE_AGENT_STDIN_LOG")) {
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  return true;
}

void out_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* script_path = std::getenv("FAKE_AGENT_SCRIPT");
  if (script_path == nullptr) {
    std::fprintf(stderr, "FAKE_AGENT_SCRIPT is not set\n");
    return 2;
  }
  std::ifstream script(script_path);
  std::string action;
  int turn = 0;
  while (std::getline(script, action)) {
    if (action.empty() || action[0] == '#') continue;
    const std::size_t space = action.find(' ');
    const std::string verb = action.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : action.substr(space + 1);
    if (verb == "out") {
      out_line(arg);
    } else if (verb == "err") {
      std::fprintf(stderr, "%s\n", arg.c_str());
      std::fflush(stderr);
    } else if (verb == "raw-out") {
      const std::string bytes = unescape(arg);
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      std::fflush(stdout);
    } else if (verb == "read") {
      std::string line;
      if (!read_stdin_line(line)) return 0;
    } else if (verb == "read-bytes") {
      char c = 0;
      for (long n = std::atol(arg.c_str()); n > 0; --n) {
        if (!std::cin.get(c)) return 0;
      }
    } else if (verb == "serve") {
      std::string line;
      while (read_stdin_line(line)) {
        ++turn;
        out_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"reply )" + std::to_string(turn) +
                 R"("}]}})");
        out_line(R"({"type":"result","subtype":"success","num_turns":1})");
      }
      return 0;
    } else if (verb == "flood") {
      const long n = std::atol(arg.c_str());
      std::string line;
      for (long i = 0; i < n; ++i) {
        line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"event )" + std::to_string(i) +
               R"("}]}})";
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
      }
      std::fflush(stdout);
    } else if (verb == "big-line") {
      const std::string bytes(static_cast<std::size_t>(std::atol(arg.c_str())), 'x');
      out_line(bytes);
    } else if (verb == "wait-file") {
      while (::access(arg.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    } else if (verb == "pid") {
      std::ofstream(arg, std::ios::app) << ::getpid() << "\n";
    } else if (verb == "grandchild") {
      if (::fork() == 0) {
        std::ofstream(arg, std::ios::app) << ::getpid() << "\n";
        ::sleep(600);
        std::_Exit(0);
      }
    } else if (verb == "close-stdout") {
      std::fflush(stdout);
      ::close(1);
    } else if (verb == "exit") {
      std::fflush(nullptr);
      std::_Exit(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "unknown action %s\n", verb.c_str());
      return 2;
    }
  }
  return 0;
}
