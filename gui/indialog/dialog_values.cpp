/*
 * Lists what a folder field offers and finds the process's current directory. A listing starts
 * with the path and its parent, so picking an entry can lead up as well as down. A root's parent
 * is the "My Computer" text, whose own listing is the drives. Paths may use either separator.
 */
#include "gui/indialog/dialog_values.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace SmartWin {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The separator a path is written with: ours unless it has only backslashes.
char separatorOf(const std::string& path) {
  return path.find('/') == std::string::npos && path.find('\\') != std::string::npos ? '\\' : '/';
}

}  // namespace

std::vector<std::string> DirString::listEntries() const {
  std::vector<std::string> entries;
  if (path == kMyComputer) {
    entries.push_back(kMyComputer);
    for (auto& drive : listDrives()) entries.push_back(std::move(drive));
    return entries;
  }
  entries.push_back(path);
  entries.push_back(parentOf(path));
  for (auto& folder : listSubfolders()) entries.push_back(std::move(folder));
  return entries;
}

// One file system, one root.
std::vector<std::string> DirString::listDrives() const {
  struct stat st {};
  if (::stat("/", &st) != 0) return {};
  return {"/"};
}

std::vector<std::string> DirString::listSubfolders() const {
  std::string base = path;
  // A path that already ends in a separator, such as "/", gets no second one, so an entry reads
  // "/home" and not "//home".
  if (base.empty() || !isSeparator(base.back())) base.push_back(separatorOf(path));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), &::closedir);
  if (!dir) return {};
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Hidden folders start with a dot, as do "." and "..".
    if (entry->d_name[0] == '.' || entry->d_name[0] == '\0') continue;
    const std::string full = base + entry->d_name;
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(full.c_str(), &st) != 0) continue;
    // Plain folders only: no links, nothing read-only.
    if (!S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) continue;
    folders.push_back(full);
  }
  // The directory's own order is arbitrary; the user looks names up.
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::string DirString::parentOf(const std::string& path) {
  if (isRoot(path)) return kMyComputer;
  std::size_t last = std::string::npos;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (isSeparator(path[i])) last = i;
  if (last == std::string::npos) return kMyComputer;
  std::string parent = path.substr(0, last);
  bool hasSeparator = false;
  for (char c : parent) hasSeparator = hasSeparator || isSeparator(c);
  // Cutting "/home" leaves "" and cutting "C:\x" leaves "C:". Neither holds a separator, so the
  // cut one is put back to give "/" and "C:\".
  if (!hasSeparator) parent.push_back(path[last]);
  return parent;
}

bool DirString::isRoot(const std::string& path) {
  if (path == "\\" || path == "/") return true;
  // The colon is at index 1 in "C:" and "C:\"; the length limit keeps "C:\x" out.
  return path.find(':') == 1 && path.size() <= 3;
}

}  // namespace SmartWin

std::string currentDirectory() {
  std::vector<char> buffer(260);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    // ERANGE means the buffer is too small, so it doubles; another error, or a buffer already past
    // 1 MiB, gives an empty string.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}
