// Test support: a temporary directory removed with everything in it, and whole
// files read and written in one call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::test_support {

// A fresh directory under $TMPDIR (or /tmp), removed recursively when this goes.
class TempDir {
 public:
  // `tag` goes into the directory's name, to tell leftovers apart.
  explicit TempDir(std::string_view tag = "orvel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const;
  // Writes `text` as the file `name` inside the directory; returns its path.
  std::string write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

// The whole file as bytes. A file that cannot be opened fails the current test
// and gives "".
std::string read_file(const std::string& path);

// Replaces the file's contents with `text`; a failure fails the current test.
void write_file(const std::string& path, std::string_view text);

// Benchmark output: the emulator's corpus (vt/corpus/*.bin) concatenated and
// repeated into `path` until it holds at least `bytes` bytes; returns `path`.
std::string write_vt_corpus_file(const std::string& path, std::size_t bytes);

// Runs a shell command with its output discarded; whether it succeeded.
bool run_quietly(const std::string& command);

}  // namespace orvel::test_support
