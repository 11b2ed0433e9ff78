// Internal operations of the state store shared by its source files.
#pragma once

#include <qav/qav.h>
#include <qv/registry.h>

#include <optional>
#include <string>
#include <string_view>

namespace qav {

// Store lock: the named mutex for `name` (a value name, or the access mutex
// for key calls); nullptr when it cannot be had, with the last error
// ERROR_GEN_FAILURE, or the server's own error when it is out of reach or
// refuses the user more handles. The wait is bounded by the setting
// `qav.lock_wait_ms` (30 s by default).
HANDLE AcquireQAVLockW(std::u16string_view lockName);
HANDLE AcquireValueLock(std::u16string_view valueName);
HANDLE AcquireAccessLock();
void ReleaseQAVLockW(HANDLE lock);

// Releases the lock at the end of a scope.
class LockGuard {
 public:
  explicit LockGuard(HANDLE lock) : lock_(lock) {}
  ~LockGuard() {
    if (lock_) ReleaseQAVLockW(lock_);
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  explicit operator bool() const { return lock_ != nullptr; }

 private:
  HANDLE lock_;
};

// The handle of lock `lockName`, kept open for the life of the process;
// null on Windows 95/98 or when no more are kept.
HANDLE KeptLockHandle(std::u16string_view lockName);

// Keys opened through the store are known by their path, so that a handle
// the registry server no longer knows (it restarted) is opened again:
// RememberKeyPath after an open, ForgetKeyPath at the close (it gives the
// handle to close), CurrentKey for the handle that stands for a caller's
// key now, ReopenKey to open it again.
void RememberKeyPath(HKEY key, HKEY parent, std::u16string_view sub, REGSAM access);
HKEY ForgetKeyPath(HKEY key);
HKEY CurrentKey(HKEY key);
bool ReopenKey(HKEY key);

// Runs call(handle) on the handle that stands for `key`; when the server
// no longer knows it, opens the key again by its path and runs it once more.
template <class Call>
LONG WithKey(HKEY key, Call call) {
  const LONG rc = call(CurrentKey(key));
  if (rc != ERROR_INVALID_HANDLE || !ReopenKey(key)) return rc;
  return call(CurrentKey(key));
}

// The failures of reaching the object server at all: a server that is not
// running, one that refuses the user more handles, one that did not answer.
// The store passes them on as they are instead of its own error.
constexpr bool IsServerFailure(LONG error) {
  return error == ERROR_SERVICE_NOT_ACTIVE || error == ERROR_NOT_ENOUGH_QUOTA || error == ERROR_TIMEOUT;
}

constexpr int kTries = 3;
constexpr DWORD kRetryPauseMs = 1;

// Runs a registry call (one request) under lock `lockName`, up to kTries
// times while it fails, then `after` with the result (on Windows 95/98,
// where it updates the shared map, still under the lock). The first try
// goes to the server with the lock attached, which takes the lock for it
// when the lock is free: one round trip in place of a wait, the call and a
// release; a try that fails there leaves the lock with this thread for the
// retries. When the server could not take it, the lock is taken here. (A
// read that fails only here, its value being larger than the buffer, takes
// the lock afresh for its retries.)
template <class Call, class After>
LONG CallUnderLock(std::u16string_view lockName, Call call, After after) {
  int attempt = 0;
  HANDLE held = nullptr;
  if (HANDLE kept = KeptLockHandle(lockName)) {  // never on 95/98
    qv::reg::UnderMutex under(kept);
    const LONG rc = call();
    if (!under.notTaken()) {
      if (rc == ERROR_SUCCESS) {
        after(rc);
        return rc;
      }
      ++attempt;
      if (under.held()) held = kept;
      Sleep(kRetryPauseMs);
    }
  }
  LockGuard lock(held ? held : AcquireQAVLockW(lockName));
  if (!lock) return LONG(GetLastError());
  LONG rc = ERROR_SUCCESS;
  for (; attempt < kTries; ++attempt) {
    rc = call();
    if (rc == ERROR_SUCCESS) break;
    if (attempt + 1 < kTries) Sleep(kRetryPauseMs);
  }
  after(rc);
  return rc;
}

template <class Call>
LONG CallUnderLock(std::u16string_view lockName, Call call) {
  return CallUnderLock(lockName, call, [](LONG) {});
}

BOOL IsWin9xW();

// The key descriptor in self-relative form, or nullptr when it could not be
// built (or on Windows 95/98).
PSECURITY_DESCRIPTOR KeyDescriptor();
PSECURITY_DESCRIPTOR MutexDescriptor();

// Path of the printer's key below HKEY_LOCAL_MACHINE; nothing when the name
// is null, malformed or the path would be too long.
std::optional<std::u16string> BuildPrinterKeyPathW(const WCHAR* printerName);

HKEY OpenQAVSubkeyExW(HKEY parent, BOOL create, BOOL isVolatile, const WCHAR* subPath);

// Sets the key descriptor on the keys named by the prefixes of `path` below
// `root`, starting with the prefix of `firstComponent` components.
void ApplyKeyDescriptor(HKEY root, std::u16string_view path, std::size_t firstComponent, BOOL writeDacOnly);

// ---------------------------------------------------------------- Windows 95/98 map
// All of these run with the access lock held.
BOOL OpenSharedMapW();
void CloseSharedMap();
// Called after the access mutex was found abandoned: a holder may have died
// in the middle of a change, so the lists are rebuilt from the entries.
void RepairSharedMap();
void TrackOpenedKeyW(HKEY newKey, HKEY root, std::u16string_view subPath);
void ReleaseKeyDescriptor(HKEY key);
LONG RegisterKeyChangeEvent(HKEY key, BOOL watchSubtree, HANDLE event);
void NotifyValueChangeW(HKEY key, BOOL flag);
void NotifyKeyChangeW(HKEY parent, std::u16string_view subPath, BOOL flag);
std::optional<std::u16string> BuildMapKeyPath(HKEY root, std::u16string_view subPath);
// Held store locks and owned descriptors of this process, for unmapping.
int& HeldLockCount();
int OwnedDescriptorCount();

// Latin-1 narrow strings to wide; nullptr stays absent.
struct Widened {
  std::u16string text;
  bool present = false;
  const WCHAR* get() const { return present ? text.c_str() : nullptr; }
};
Widened widenArg(const CHAR* text);

bool equalFolded(std::u16string_view a, std::u16string_view b);

}  // namespace qav
