#include "testing/files.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    // Nothing of a test can run without its directory.
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view text) const {
  std::string path = *this / name;
  write_file(path, text);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string write_vt_corpus_file(const std::string& path, std::size_t bytes) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ORVEL_VT_CORPUS_DIR)) {
    if (entry.path().extension() == ".bin") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    corpus.append(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < bytes && !corpus.empty(); written += corpus.size()) out << corpus;
  return path;
}

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orvel::test_support
