/*
 * Keeps small files in owner-only folders: it creates the folders, turns names into file names,
 * serialises access with a lock file, and reads and replaces whole files. Callers make the folder
 * first, since both the lock and the temporary file are created inside it. The lock is separate
 * from reading and writing, so a read-then-write sequence must hold a DirLock throughout.
 */
#include "qv/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::files {

namespace {

// The folders above: a link to a folder is fine there (a linked home).
bool makeParents(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = dir.find_last_of('/');
  // Recurses towards the root, so outer folders are made first; slash > 0 stops it at "/".
  if (slash != std::string::npos && slash > 0 && !makeParents(dir.substr(0, slash), mode)) return false;
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

bool makePrivateDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  // lstat, unlike stat above, sees a link itself, so a linked last folder is refused.
  if (::lstat(dir.c_str(), &st) != 0) {
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeParents(dir.substr(0, slash), mode)) return false;
    // EEXIST means another process made it first; the lstat below checks what it is.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  // The folder itself must be a real one, never a link to somewhere else.
  return S_ISDIR(st.st_mode);
}

// Escapes '%', '.' and '/' too, so the result is a single path component: "a b" gives "a%20b", or
// "A%20B" with upperCase.
std::string escapeName(const std::string& name, bool upperCase) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (upperCase && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

DirLock::DirLock(const std::string& dir) {
  fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Waits until other holders let go; closing the descriptor releases the lock.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

ReadResult readPrivateFile(const std::string& path, std::vector<std::uint8_t>& out, std::size_t limit) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  std::uint8_t buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) {
    out.insert(out.end(), buf, buf + got);
    // Stopping here leaves got positive, so an oversized file is reported as failed.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return got == 0 ? ReadResult::ok : ReadResult::failed;
}

bool writePrivateFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  // Written beside the target because rename replaces a file in one step only within one file
  // system.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  // Data must reach the disk before the rename, or a crash could leave the new name with
  // incomplete content.
  bool ok = done == data.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace qv::files
