// Store locks, access descriptors and the system test.
#include "internal.h"

#include <qv/latin1.h>
#include <qv/settings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace qav {
namespace {

constexpr int kHandleTries = 101;
constexpr DWORD kHandleRetryPauseMs = 50;
constexpr DWORD kOwnershipSliceMs = 1000;
constexpr DWORD kDefaultLockWaitMs = 30000;
constexpr DWORD kDescriptorBytes = 1064;

std::atomic<int> gIsWin9x{-1};

DWORD lockWaitMs() {
  static const DWORD limit = qv::unsignedSetting("qav.lock_wait_ms", kDefaultLockWaitMs);
  return limit;
}

struct Descriptor {
  alignas(8) BYTE bytes[kDescriptorBytes];
  bool built = false;
};

std::mutex gDescriptorMutex;
Descriptor gKeyDescriptor;
Descriptor gMutexDescriptor;

// LocalSystem and Administrators get everything; Authenticated Users only
// `userRights`, so no one else can change the DACL or the owner.
bool buildDescriptor(Descriptor& out, DWORD fullRights, DWORD userRights) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  PSID admins = nullptr;
  PSID users = nullptr;
  bool ok = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
            AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                     &admins) &&
            AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users);
  // The list is as long as its entries: the descriptor is stored and read
  // by others, so it must carry nothing else.
  alignas(8) BYTE aclBytes[512] = {};
  auto* acl = reinterpret_cast<PACL>(aclBytes);
  const DWORD entryBytes = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  const DWORD aclSize = ok ? DWORD(sizeof(ACL)) + 2 * entryBytes + GetLengthSid(system) + GetLengthSid(admins) +
                                 entryBytes + GetLengthSid(users)
                           : 0;
  ok = ok && aclSize <= sizeof aclBytes && InitializeAcl(acl, aclSize, ACL_REVISION) &&
       AddAccessAllowedAce(acl, ACL_REVISION, fullRights, system) &&
       AddAccessAllowedAce(acl, ACL_REVISION, fullRights, admins) &&
       AddAccessAllowedAce(acl, ACL_REVISION, userRights, users);
  SECURITY_DESCRIPTOR absolute{};
  ok = ok && InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
  DWORD length = kDescriptorBytes;
  std::memset(out.bytes, 0, sizeof out.bytes);
  ok = ok && MakeSelfRelativeSD(&absolute, out.bytes, &length);
  if (system) FreeSid(system);
  if (admins) FreeSid(admins);
  if (users) FreeSid(users);
  out.built = ok;
  return ok;
}

PSECURITY_DESCRIPTOR descriptor(Descriptor& d, DWORD fullRights, DWORD userRights) {
  if (IsWin9xW()) return nullptr;
  std::lock_guard<std::mutex> guard(gDescriptorMutex);
  if (!d.built && !buildDescriptor(d, fullRights, userRights)) return nullptr;
  return d.bytes;
}

// Errors that a later try may not see: the server's memory may come back.
// Any other refusal (no server, the user's quota, access, a name of another
// kind) stays, so trying again only makes the caller wait for it.
bool mayPass(DWORD error) { return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY; }

// Obtains a handle of the named mutex, creating it with the mutex
// descriptor when it does not exist yet; null with the last error set.
HANDLE mutexHandle(const std::u16string& name, bool win9x) {
  DWORD error = ERROR_GEN_FAILURE;
  for (int attempt = 0; attempt < kHandleTries; ++attempt) {
    if (!win9x) {
      HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
      if (h) return h;
      error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && !mayPass(error)) break;
    }
    PSECURITY_DESCRIPTOR sd = win9x ? nullptr : MutexDescriptor();
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    HANDLE h = CreateMutexW(sd ? &sa : nullptr, FALSE, name.c_str());
    if (h) {
      const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
      if (existed || sd || qav_AllowAllAccessW(h, QAV_KERNEL_OBJECT_KIND)) return h;
      CloseHandle(h);
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    error = GetLastError();
    if (!mayPass(error)) break;
    if (attempt + 1 < kHandleTries) Sleep(kHandleRetryPauseMs);
  }
  SetLastError(error);
  return nullptr;
}

// The failures of reaching the object server keep their own error, and the
// user learns the cause once on stderr; any other failure to take a lock is
// ERROR_GEN_FAILURE.
DWORD lockFailure(DWORD error, std::u16string_view name) {
  if (!IsServerFailure(static_cast<LONG>(error))) return ERROR_GEN_FAILURE;
  const char* cause = nullptr;
  unsigned bit = 0;
  switch (error) {
    case ERROR_SERVICE_NOT_ACTIVE:
      cause = "no object server is running (systemctl start quorvelan-objserver.socket)";
      bit = 1;
      break;
    case ERROR_NOT_ENOUGH_QUOTA:
      cause =
          "this user holds as many handles or objects as the object server allows (settings "
          "kernel.max_handles_per_user, kernel.max_objects_per_user)";
      bit = 2;
      break;
    case ERROR_TIMEOUT:
      cause = "the object server did not answer in time (kernel.reply_timeout_ms)";
      bit = 4;
      break;
  }
  static std::atomic<unsigned> told{0};
  if (!(told.fetch_or(bit) & bit))
    std::fprintf(stderr, "quorvelan: the state store could not take its lock \"%s\": %s (error %lu)\n",
                 qv::narrow(std::u16string(name)).c_str(), cause, static_cast<unsigned long>(error));
  return error;
}

// Handles of the named mutexes this process has used, kept open so that a
// lock costs one wait instead of an open, a wait and a close. Bounded: past
// the limit, handles are opened and closed per lock as before. A child
// after fork starts with an empty cache.
class HandleCache {
 public:
  HANDLE find(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }
  // The handle kept for the name from now on (this one, or one another
  // thread kept first); null when the cache is full.
  HANDLE keep(const std::u16string& name, HANDLE h) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    if (const auto it = byName_.find(name); it != byName_.end()) return it->second;
    if (byName_.size() >= kLimit) return nullptr;
    byName_.emplace(name, h);
    kept_.insert(h);
    return h;
  }
  bool kept(HANDLE h) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    return kept_.count(h) != 0;
  }
  // Forgets a kept handle that no longer names the mutex (the server restarted).
  void drop(const std::u16string& name, HANDLE h) {
    std::lock_guard<std::mutex> guard(mutex_);
    forgetAfterFork();
    const auto it = byName_.find(name);
    if (it != byName_.end() && it->second == h) byName_.erase(it);
    kept_.erase(h);
  }

 private:
  static constexpr std::size_t kLimit = 256;
  void forgetAfterFork() {
    const DWORD pid = GetCurrentProcessId();
    if (pid == pid_) return;
    // The handles belong to the parent's table; leave them alone.
    byName_.clear();
    kept_.clear();
    pid_ = pid;
  }
  std::mutex mutex_;
  DWORD pid_ = 0;
  std::unordered_map<std::u16string, HANDLE> byName_;
  std::unordered_set<HANDLE> kept_;
};

HandleCache& handleCache() {
  static HandleCache* cache = new HandleCache;  // lives to the end of the process
  return *cache;
}

}  // namespace

BOOL IsWin9xW() {
  int v = gIsWin9x.load(std::memory_order_relaxed);
  if (v < 0) {
    OSVERSIONINFOW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    v = (!GetVersionExW(&vi) || vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) ? 1 : 0;
    gIsWin9x.store(v, std::memory_order_relaxed);
  }
  return v ? TRUE : FALSE;
}

PSECURITY_DESCRIPTOR KeyDescriptor() {
  return descriptor(gKeyDescriptor, KEY_ALL_ACCESS, KEY_READ | KEY_WRITE | DELETE);
}

PSECURITY_DESCRIPTOR MutexDescriptor() {
  return descriptor(gMutexDescriptor, MUTEX_ALL_ACCESS, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

HANDLE AcquireQAVLockW(std::u16string_view requested) {
  const bool win9x = IsWin9xW();
  const std::u16string name = win9x ? std::u16string(kAccessMutexName) : std::u16string(requested);
  HANDLE h = handleCache().find(name);
  if (!h) {
    h = mutexHandle(name, win9x);
    if (!h) {
      SetLastError(lockFailure(GetLastError(), name));
      return nullptr;
    }
    handleCache().keep(name, h);
  }

  // Ownership: slices of a second, a short pause between them, and an
  // overall bound so that a hung holder cannot stop every caller for good.
  const DWORD limit = lockWaitMs();
  const DWORD start = GetTickCount();
  bool abandoned = false;
  bool renewed = false;
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    const DWORD slice = limit - std::min(elapsed, limit);
    const DWORD r = WaitForSingleObject(h, std::min(slice, kOwnershipSliceMs));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_ABANDONED) {
      abandoned = true;
      break;
    }
    const DWORD error = r == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
    if (r == WAIT_FAILED && !renewed && error != ERROR_TIMEOUT && error != ERROR_NOT_ENOUGH_QUOTA) {
      // A handle from before a restart of the server fails however the
      // restart met it (a stale handle, or the wait cut off as the server
      // ended): open the lock again, waiting for the server to come back.
      renewed = true;
      handleCache().drop(name, h);
      CloseHandle(h);
      h = mutexHandle(name, win9x);
      if (!h) {
        SetLastError(lockFailure(GetLastError(), name));
        return nullptr;
      }
      if (HANDLE kept = handleCache().keep(name, h); kept && kept != h) {
        CloseHandle(h);
        h = kept;
      }
      continue;
    }
    if (r != WAIT_TIMEOUT || GetTickCount() - start >= limit) {
      if (!handleCache().kept(h)) CloseHandle(h);
      SetLastError(r == WAIT_FAILED ? lockFailure(error, name) : ERROR_GEN_FAILURE);
      return nullptr;
    }
    Sleep(1);
  }

  if (win9x) {
    ++HeldLockCount();
    if (!OpenSharedMapW()) {
      --HeldLockCount();
      ReleaseMutex(h);
      if (!handleCache().kept(h)) CloseHandle(h);
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    if (abandoned) RepairSharedMap();
  }
  return h;
}

HANDLE KeptLockHandle(std::u16string_view lockName) {
  if (IsWin9xW()) return nullptr;
  const std::u16string name(lockName);
  if (HANDLE h = handleCache().find(name)) return h;
  HANDLE h = mutexHandle(name, false);
  if (!h) return nullptr;
  HANDLE kept = handleCache().keep(name, h);
  if (kept != h) CloseHandle(h);
  return kept;
}

HANDLE AcquireValueLock(std::u16string_view valueName) { return AcquireQAVLockW(valueLockName(valueName)); }

HANDLE AcquireAccessLock() { return AcquireQAVLockW(kAccessMutexName); }

void ReleaseQAVLockW(HANDLE lock) {
  if (!lock) return;
  if (IsWin9xW()) {
    int& held = HeldLockCount();
    if (held > 0) --held;
    if (held == 0 && OwnedDescriptorCount() == 0) CloseSharedMap();
  }
  ReleaseMutex(lock);
  if (!handleCache().kept(lock)) CloseHandle(lock);
}

Widened widenArg(const CHAR* text) {
  Widened w;
  if (!text) return w;
  w.present = true;
  w.text = qv::widen(text);
  return w;
}

bool equalFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldNameChar(a[i]) != foldNameChar(b[i])) return false;
  return true;
}

}  // namespace qav

using namespace qav;

extern "C" {

BOOL WINAPI qav_AllowAllAccessW(HANDLE object, DWORD objectKind) {
  KeyDescriptor();
  MutexDescriptor();
  if (IsWin9xW()) return TRUE;
  return object != nullptr && objectKind >= 1 && objectKind <= 7 ? TRUE : FALSE;
}

BOOL WINAPI qav_AllowAllAccessA(HANDLE object, DWORD objectKind) { return qav_AllowAllAccessW(object, objectKind); }

}  // extern "C"
