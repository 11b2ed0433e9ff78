/*
 * Looks a key up in the process environment, then in a parsed copy of an ini-style file, then
 * falls back to the caller's default. The file is parsed on the first lookup that gets past the
 * environment, and the result is kept under one mutex until a reload marks it stale. Storing a
 * value appends a line to a copy of the file, renames the copy into place and drops the cached
 * values, so the next lookup parses the new file.
 */
#include "qv/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace qv {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct FileCache {
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, std::string> values;
};

FileCache& cache() {
  static FileCache c;
  return c;
}

// The caller holds the cache's lock. Keys are stored in lower case and section headings are
// skipped, so they do not qualify a key. The split is at the first '=': "A.b = x=y" gives key
// "a.b" and value "x=y".
void load(FileCache& c) {
  c.values.clear();
  std::ifstream in(settingsFilePath());
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';' || l.front() == '[') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(l.substr(0, eq)));
    if (key.empty()) continue;
    // A later line wins, as when a file is edited by appending.
    c.values[key] = std::string(trim(l.substr(eq + 1)));
  }
  // Set even when the file could not be opened, so a missing file is not tried again until a
  // reload.
  c.loaded = true;
}

}  // namespace

// Keys that differ only in case, or in '.' against '-', share one variable: "a.b-c" and "A-b.c"
// both give QV_SETTING_A_B_C.
std::string settingEnvName(std::string_view key) {
  std::string name = "QV_SETTING_";
  for (char c : key) {
    if (c == '.' || c == '-')
      name += '_';
    else
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

namespace {

std::string& fixedPath() {
  static std::string path;
  return path;
}

// Kept apart from the path so that an empty fixed path still counts as fixed.
std::atomic<bool> gFixed{false};

}  // namespace

// Takes no lock, because load calls it with the cache's mutex already held.
std::string settingsFilePath() {
  if (gFixed.load()) return fixedPath();
  if (const char* p = std::getenv("QUORVELAN_SETTINGS"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/quorvelan/settings.ini";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/quorvelan/settings.ini";
  return ".config/quorvelan/settings.ini";
}

std::string setting(std::string_view key, std::string_view fallback) {
  if (const char* v = std::getenv(settingEnvName(key).c_str())) return v;
  FileCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.loaded) load(c);
  auto it = c.values.find(lower(key));
  if (it != c.values.end()) return it->second;
  return std::string(fallback);
}

// A missing key and an empty value both end in `fallback`, which is returned without a check
// against the range.
std::uint32_t unsignedSetting(std::string_view key, std::uint32_t fallback, std::uint32_t min, std::uint32_t max) {
  const std::string text = setting(key, "");
  const std::string_view digits = trim(text);
  // Digits only: no sign, no base prefix, nothing after the number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "4294967296" passes the digit check but overflows 32 bits, which from_chars reports through
  // `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < min || value > max) return fallback;
  return value;
}

namespace {

// Every missing folder above `path`, made 0700.
bool makeParents(const std::string& path, std::string& error) {
  // Starting at 1 skips the root slash: "/a/b/s.ini" makes "/a", then "/a/b", and leaves the last
  // part alone.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "could not make the folder " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from `done`.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool storeSetting(std::string_view key, std::string_view value, std::string& error) {
  const std::string path = settingsFilePath();
  if (!makeParents(path, error)) return false;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    } else if (errno != ENOENT) {
      error = "could not read " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  // Without this, the new line would run on from an unfinished last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string(key) + " = " + std::string(value) + "\n";
  // The temporary file sits in the same folder because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "could not write " + path + ": " + std::strerror(errno);
    return false;
  }
  temp = name.data();
  // The data is synced before the rename, so the new name does not appear ahead of its contents.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "could not write " + path + ": " + std::strerror(ok ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  reloadSettings();
  return true;
}

void useSettingsFile(std::string_view path) {
  {
    FileCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    fixedPath() = std::string(path);
    gFixed.store(true);
  }
  // Called after the block has released the mutex, which reloadSettings locks again.
  reloadSettings();
}

void reloadSettings() {
  FileCache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.loaded = false;
  c.values.clear();
}

}  // namespace qv
