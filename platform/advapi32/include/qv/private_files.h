// Files that hold a user's secrets (key containers, certificate stores):
// folders of mode 0700, names escaped so that they never leave the folder,
// a lock per folder, whole-file writes under a temporary name and a rename,
// and never a symbolic link followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::files {

// Creates the missing folders of `dir` with `mode`. False when a part
// cannot be made, or when `dir` itself is a symbolic link or no folder.
bool makePrivateDirs(const std::string& dir, mode_t mode = 0700);

// Letters, digits, '-' and '_' stay; every other byte becomes %XX. With
// `upperCase`, letters are upper-cased first (for case-blind names).
std::string escapeName(const std::string& name, bool upperCase = false);

// An exclusive lock on `dir`/.lock for the life of the object.
class DirLock {
 public:
  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

enum class ReadResult { ok, missing, failed };

// The whole file, at most `limit` bytes; `failed` also for a symbolic link
// and for a file over the limit.
ReadResult readPrivateFile(const std::string& path, std::vector<std::uint8_t>& out, std::size_t limit);

// Writes `data` as the file's new content (mode 0600): a temporary file
// beside it, synced, then renamed over the old name.
bool writePrivateFile(const std::string& path, const std::vector<std::uint8_t>& data);

}  // namespace qv::files
