// A small program the session tests run on a PTY.
//
//   stamp <file> <n>   raw mode; reads n bytes one by one and appends
//                      "<ms since the first byte> <byte>" per byte to <file>
//   query <file>       raw mode; writes ESC [ c, reads the answer up to its
//                      final "c" (5 s at most) and writes it to <file>
//   fds <file>         writes "<fd> <target>" per descriptor it was started
//                      with to <file>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void raw_mode() {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(0, TCSANOW, &t);
}

int stamp(const char* path, int n) {
  raw_mode();
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return 2;
  std::chrono::steady_clock::time_point first{};
  for (int i = 0; i < n; ++i) {
    unsigned char byte = 0;
    if (::read(0, &byte, 1) != 1) return 3;
    const auto now = std::chrono::steady_clock::now();
    if (i == 0) first = now;
    std::fprintf(out, "%lld %u\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count()),
                 byte);
    std::fflush(out);
  }
  std::fclose(out);
  return 0;
}

int query(const char* path) {
  raw_mode();
  if (::write(1, "\x1b[c", 3) != 3) return 2;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(0, &c, 1) != 1) break;
    answer.push_back(c);
    if (c == 'c') break;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 3;
  (void)!::write(fd, answer.data(), answer.size());
  ::close(fd);
  return 0;
}

int fds(const char* path) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::string listing;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    char target[4096];
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    listing += std::string(entry->d_name) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 3;
  (void)!::write(fd, listing.data(), listing.size());
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "stamp") == 0) return stamp(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "query") == 0) return query(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "fds") == 0) return fds(argv[2]);
  std::fprintf(stderr, "usage: orvel_daemon_session_child stamp <file> <n> | query <file> | fds <file>\n");
  return 64;
}
