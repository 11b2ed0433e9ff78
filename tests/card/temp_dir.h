// Runs a test inside a fresh directory of its own: the gzip bridge keeps its
// exchange files in the current directory, and tests run side by side.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qv::test {

class InTempDir {
 public:
  InTempDir() {
    char pattern[] = "/tmp/qv-card-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    old_ = std::filesystem::current_path();
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  ~InTempDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;
  bool ok() const { return !dir_.empty(); }

 private:
  std::filesystem::path old_;
  std::string dir_;
};

}  // namespace qv::test
