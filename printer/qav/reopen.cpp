// Keys opened through the store, by path: after the registry server
// restarted, a caller's key handle names nothing, and the store opens the
// key again by its path and carries on, so that a long-running monitor
// rides through a restart.
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace qav {
namespace {

struct KeyPath {
  HKEY root = nullptr;  // a predefined key
  std::u16string path;
  REGSAM access = 0;
  HKEY current = nullptr;  // the handle that stands for the caller's now
};

// Bounded: past the limit, keys are not reopened.
constexpr std::size_t kLimit = 4096;

bool predefined(HKEY key) {
  const auto v = reinterpret_cast<std::uintptr_t>(key);
  return v >= reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT) &&
         v <= reinterpret_cast<std::uintptr_t>(HKEY_CURRENT_CONFIG);
}

class KeyPaths {
 public:
  void remember(HKEY key, HKEY parent, std::u16string_view sub, REGSAM access) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    KeyPath p;
    p.access = access;
    p.current = key;
    if (predefined(parent)) {
      p.root = parent;
      p.path = sub;
    } else {
      const auto it = byKey_.find(parent);
      if (it == byKey_.end()) return;  // a key not opened through the store
      p.root = it->second.root;
      p.path = it->second.path;
      if (!sub.empty()) p.path += (p.path.empty() ? u"" : u"\\") + std::u16string(sub);
    }
    if (byKey_.size() >= kLimit && !byKey_.count(key)) return;
    byKey_[key] = std::move(p);
  }
  // The handle that stands for `key` now, and forgets it.
  HKEY forget(HKEY key) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return key;
    const HKEY current = it->second.current;
    byKey_.erase(it);
    return current;
  }
  HKEY current(HKEY key) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? key : it->second.current;
  }
  // Opens `key` again by its path; false when it is not known or the open fails.
  bool reopen(HKEY key) {
    KeyPath p;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      forgetAfterFork();
      const auto it = byKey_.find(key);
      if (it == byKey_.end()) return false;
      p = it->second;
    }
    HKEY fresh = nullptr;
    if (RegOpenKeyExW(p.root, p.path.empty() ? nullptr : p.path.c_str(), 0, p.access, &fresh) != ERROR_SUCCESS)
      return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) {
      RegCloseKey(fresh);
      return false;
    }
    const HKEY stale = it->second.current;
    it->second.current = fresh;
    if (stale != key && stale != fresh) RegCloseKey(stale);  // gone with the old server; tidy our side
    return true;
  }

 private:
  void forgetAfterFork() {
    const DWORD pid = GetCurrentProcessId();
    if (pid == pid_) return;
    byKey_.clear();
    pid_ = pid;
  }
  std::mutex mutex_;
  DWORD pid_ = 0;
  std::unordered_map<HKEY, KeyPath> byKey_;
};

KeyPaths& keyPaths() {
  static KeyPaths* paths = new KeyPaths;  // lives to the end of the process
  return *paths;
}

}  // namespace

void RememberKeyPath(HKEY key, HKEY parent, std::u16string_view sub, REGSAM access) {
  if (key) keyPaths().remember(key, parent, sub, access);
}

HKEY ForgetKeyPath(HKEY key) { return keyPaths().forget(key); }

HKEY CurrentKey(HKEY key) { return key && !predefined(key) ? keyPaths().current(key) : key; }

bool ReopenKey(HKEY key) { return key && !predefined(key) && keyPaths().reopen(key); }

}  // namespace qav
