// A fresh folder of a test's own, removed with everything in it when the
// test is done. Plain C++ and POSIX, so that fuzzers and benchmarks, which
// do not link GoogleTest, can use it too.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qvtest {

// Made by mkdtemp (mode 0700) under the system temp folder, or under
// `parent` when a test needs the folder somewhere in particular. Check ok()
// before use: error() says why the folder could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix, const std::filesystem::path& parent = {}) {
    if (prefix.find('/') != std::string_view::npos) {
      error_ = "the scratch folder prefix \"" + std::string(prefix) + "\" holds a '/'";
      return;
    }
    std::filesystem::path where = parent;
    if (where.empty()) {
      std::error_code ec;
      where = std::filesystem::temp_directory_path(ec);
      if (ec) {
        error_ = "no system temp folder for a scratch folder: " + ec.message();
        return;
      }
    }
    const std::string pattern = (where / (std::string(prefix) + "XXXXXX")).string();
    std::string made = pattern;  // mkdtemp fills in the X's, even when it fails
    if (::mkdtemp(made.data()) == nullptr) {
      error_ = "cannot make a scratch folder " + pattern + ": " + std::strerror(errno);
      return;
    }
    path_ = made;
    str_ = std::move(made);
  }
  ~ScratchDir() { removeTree(); }

  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The folder goes with the move; the one moved from owns nothing.
  ScratchDir(ScratchDir&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        str_(std::exchange(other.str_, {})),
        error_(std::exchange(other.error_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      removeTree();
      path_ = std::exchange(other.path_, {});
      str_ = std::exchange(other.str_, {});
      error_ = std::exchange(other.error_, {});
    }
    return *this;
  }

  bool ok() const { return !str_.empty(); }
  // Why the folder could not be made; empty once it was.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return str_; }

 private:
  // A tree that cannot go (say, a mount left in it) is named on stderr: a
  // destructor has no test to fail.
  void removeTree() noexcept {
    if (str_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "scratch folder %s stays: %s\n", str_.c_str(), ec.message().c_str());
    path_.clear();
    str_.clear();
  }

  std::filesystem::path path_;
  std::string str_;
  std::string error_;
};

// Makes a folder the current directory for as long as it lives; the one
// before comes back after. For code that leaves files where it runs.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path before = std::filesystem::current_path(ec);
    if (!ec) std::filesystem::current_path(dir, ec);
    if (ec) {
      error_ = "cannot work in " + dir.string() + ": " + ec.message();
      return;
    }
    before_ = std::move(before);
  }
  ~CurrentDirectory() {
    std::error_code ec;
    if (!before_.empty()) std::filesystem::current_path(before_, ec);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  bool ok() const { return !before_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path before_;
  std::string error_;
};

}  // namespace qvtest
