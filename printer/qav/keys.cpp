// Printer key paths, state keys, persistent subkeys and the key descriptor.
#include "internal.h"

#include <ident/printer_ident.h>

#include <functional>

namespace qav {
namespace {

constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Calls fn(index, prefix) for each non-empty prefix of `path` that ends at
// a backslash or at the end; a trailing backslash ends the walk.
void forEachPrefix(std::u16string_view path, const std::function<bool(std::size_t, std::u16string_view)>& fn) {
  std::size_t index = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') continue;
    if (i == path.size() && !path.empty() && path.back() == u'\\') break;
    if (i == 0) continue;
    if (!fn(index++, path.substr(0, i))) break;
  }
}

// Index of the first prefix of `path` that does not exist below `root`, or
// kNone. A prefix we may not open counts as existing: it is not ours.
std::size_t firstMissingPrefix(HKEY root, std::u16string_view path) {
  std::size_t missing = kNone;
  forEachPrefix(path, [&](std::size_t index, std::u16string_view prefix) {
    const std::u16string p(prefix);
    HKEY h = nullptr;
    const LONG rc = RegOpenKeyExW(root, p.c_str(), 0, KEY_READ, &h);
    if (rc == ERROR_SUCCESS) {
      RegCloseKey(h);
      return true;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
      missing = index;
      return false;
    }
    return true;
  });
  return missing;
}

std::u16string orEmpty(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

std::optional<std::u16string> BuildPrinterKeyPathW(const WCHAR* printerName) {
  if (!printerName) return std::nullopt;
  const std::u16string_view name(printerName);
  if (!qv::printer::isConnectionName(name)) return qv::printer::localPrinterKeyPath(name);
  if (IsWinNT6OrLater()) return qv::printer::clientSideRenderingKeyPath(name);
  const auto parts = qv::printer::connectionParts(name);
  if (!parts) return std::nullopt;
  return qv::printer::localPrinterKeyPath(parts->printer);
}

void ApplyKeyDescriptor(HKEY root, std::u16string_view path, std::size_t firstComponent, BOOL writeDacOnly) {
  if (IsWin9xW() || firstComponent == kNone) return;
  PSECURITY_DESCRIPTOR sd = KeyDescriptor();
  forEachPrefix(path, [&](std::size_t index, std::u16string_view prefix) {
    if (index < firstComponent) return true;
    const std::u16string p(prefix);
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, p.c_str(), 0, writeDacOnly ? WRITE_DAC : KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) {
      if (sd) RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd);
      RegCloseKey(h);
    }
    return true;
  });
}

HKEY OpenQAVSubkeyExW(HKEY parent, BOOL create, BOOL isVolatile, const WCHAR* subPath) {
  if (!parent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::u16string sub = orEmpty(subPath);
  HKEY opened = nullptr;
  if (!create && !IsWin9xW()) {
    // An open alone holds the access lock for the open only.
    const LONG rc = qav_RegOpenKeyExW(parent, sub.c_str(), 0, kReadWrite, &opened);
    if (rc != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS ? opened : nullptr;
  }
  LockGuard lock(AcquireAccessLock());
  if (!lock) return nullptr;
  if (create) {
    // Only keys that this call creates get the descriptor: keys that were
    // there already keep the security their creator gave them.
    const std::size_t firstMissing = IsWin9xW() ? kNone : firstMissingPrefix(parent, sub);
    HKEY created = nullptr;
    DWORD disposition = 0;
    // The new keys have the descriptor from the start, never for a moment
    // what the key above them allows.
    PSECURITY_DESCRIPTOR sd = IsWin9xW() ? nullptr : KeyDescriptor();
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    const LONG rc =
        qav_RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                            kReadWrite, sd ? &sa : nullptr, &created, &disposition);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return nullptr;
    }
    if (disposition != REG_CREATED_NEW_KEY) return created;
    ApplyKeyDescriptor(parent, sub, firstMissing, FALSE);
    CloseQAVKeyW(created);
  }
  const LONG rc = qav_RegOpenKeyExW(parent, sub.c_str(), 0, kReadWrite, &opened);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return opened;
}

}  // namespace qav

using namespace qav;

extern "C" {

HKEY WINAPI OpenQAVKeyW(LPCWSTR printerName, LPCWSTR subPath) {
  const auto printerPath = BuildPrinterKeyPathW(printerName);
  if (!printerPath) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  const std::u16string rootPath = *printerPath + u"\\QAV";
  HKEY root = nullptr;
  if (qav_RegOpenKeyExW(HKEY_LOCAL_MACHINE, rootPath.c_str(), 0, kReadWrite, &root) != ERROR_SUCCESS) {
    root = nullptr;
    HKEY printer = nullptr;
    const LONG rc = qav_RegOpenKeyExW(HKEY_LOCAL_MACHINE, printerPath->c_str(), 0, KEY_READ, &printer);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return nullptr;
    }
    root = OpenQAVSubkeyW(printer, TRUE, u"QAV");
    const DWORD error = GetLastError();
    CloseQAVKeyW(printer);
    SetLastError(error);
  }
  if (!root) return nullptr;
  HKEY result = OpenQAVSubkeyW(root, TRUE, subPath ? subPath : u"");
  const DWORD error = GetLastError();
  CloseQAVKeyW(root);
  SetLastError(error);
  return result;
}

HKEY WINAPI OpenQAVKeyA(LPCSTR printerName, LPCSTR subPath) {
  return OpenQAVKeyW(widenArg(printerName).get(), widenArg(subPath).get());
}

HKEY WINAPI OpenQAVSubkeyW(HKEY parent, BOOL create, LPCWSTR subPath) {
  return OpenQAVSubkeyExW(parent, create, TRUE, subPath);
}

HKEY WINAPI OpenQAVSubkeyA(HKEY parent, BOOL create, LPCSTR subPath) {
  return OpenQAVSubkeyW(parent, create, widenArg(subPath).get());
}

HKEY WINAPI ZefRegOpenNonVolatileKeyW(LPCWSTR printerName, LPCWSTR subPath) {
  const auto printerPath = BuildPrinterKeyPathW(printerName);
  if (!printerPath) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  HKEY printer = nullptr;
  LONG rc = qav_RegOpenKeyExW(HKEY_LOCAL_MACHINE, printerPath->c_str(), 0, KEY_READ, &printer);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  CloseQAVKeyW(printer);
  const std::u16string sub = orEmpty(subPath);
  rc = qav_RegOpenKeyExW(HKEY_LOCAL_MACHINE, printerPath->c_str(), 0, kReadWrite, &printer);
  if (rc == ERROR_SUCCESS) {
    HKEY result = OpenQAVSubkeyExW(printer, TRUE, FALSE, sub.c_str());
    const DWORD error = GetLastError();
    CloseQAVKeyW(printer);
    SetLastError(error);
    return result;
  }
  // Without write access to the printer key, reach the subkey by its full
  // path; the printer key exists, so only keys of the sub path can be new.
  std::u16string full = *printerPath;
  if (!sub.empty()) full += u"\\" + sub;
  return OpenQAVSubkeyExW(HKEY_LOCAL_MACHINE, TRUE, FALSE, full.c_str());
}

HKEY WINAPI ZefRegOpenNonVolatileKeyA(LPCSTR printerName, LPCSTR subPath) {
  return ZefRegOpenNonVolatileKeyW(widenArg(printerName).get(), widenArg(subPath).get());
}

BOOL WINAPI CloseQAVKeyW(HKEY key) {
  key = ForgetKeyPath(key);
  LONG rc = ERROR_LOCK_VIOLATION;
  bool closed = false;
  if (HANDLE kept = KeptLockHandle(kAccessMutexName)) {  // the server takes the lock for the close
    qv::reg::UnderMutex under(kept);
    rc = RegCloseKey(key);
    closed = !under.notTaken();
    if (under.held()) ReleaseQAVLockW(kept);
  }
  if (!closed) {
    LockGuard lock(AcquireAccessLock());
    if (!lock) return FALSE;
    if (IsWin9xW()) ReleaseKeyDescriptor(key);
    rc = RegCloseKey(key);
  }
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CloseQAVKeyA(HKEY key) { return CloseQAVKeyW(key); }

BOOL WINAPI SetRegistryAccessW(HKEY root, LPCWSTR path, BOOL writeDacOnly) {
  if (root && path) ApplyKeyDescriptor(root, path, 0, writeDacOnly);
  return TRUE;
}

BOOL WINAPI SetRegistryAccessA(HKEY root, LPCSTR path, BOOL writeDacOnly) {
  return SetRegistryAccessW(root, widenArg(path).get(), writeDacOnly);
}

}  // extern "C"
