// Registry wrappers (lock, retries, Windows 95/98 bookkeeping), value
// helpers, recursive deletion and the printer helpers.
#include "internal.h"

#include <ident/printer_ident.h>
#include <qv/latin1.h>
#include <win32/winspool.h>

#include <cstring>

namespace qav {
namespace {

// Covers both kinds of wait in the request code: the name flag reports subkeys that are added or
// deleted, which a scan for requests looks out for, and the last-set flag reports value writes,
// which a client waiting for its processed mark needs.
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
// Registry key names end at 255 characters, so 260 has room for the longest one and its
// terminator.
constexpr DWORD kEnumNameChars = 260;
// Deeper than any key path the registry accepts; stops a runaway descent.
constexpr int kMaxDeleteDepth = 512;

// Repeats the call after any error, not just some, and returns the last result. The pause falls
// between attempts: with three tries there are two pauses, and a final failure returns without
// sleeping.
template <class Call>
LONG withRetries(Call call) {
  LONG rc = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    rc = call();
    if (rc == ERROR_SUCCESS) break;
    if (attempt + 1 < kTries) Sleep(kRetryPauseMs);
  }
  return rc;
}

// On Windows 95/98 the watchers of the key learn of a value change.
void notifyValueChange(LONG rc, HKEY key) {
  // A failed write or delete changed nothing, so watchers are woken on success alone.
  if (rc == ERROR_SUCCESS && IsWin9xW()) NotifyValueChangeW(key, TRUE);
}

// Building a string_view from a null pointer is undefined, so null becomes an empty view. A null
// value name and "" therefore yield the same lock name, which fits the registry, where both mean
// the default value.
std::u16string_view view(const WCHAR* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// Empties the key at subPath depth first and leaves that key itself in place for the caller to
// delete. The first error ends the work at every level on the way up, and what was deleted before
// it stays deleted.
LONG deleteSubkeys(HKEY key, const WCHAR* subPath, int depth) {
  // The top call has depth 0, so depth 512 still runs and 513 is refused. Every level keeps a
  // 520-byte name on the stack, which matters if the limit is raised.
  if (depth > kMaxDeleteDepth) return ERROR_BAD_PATHNAME;
  HKEY opened = nullptr;
  const LONG rc = qav_RegOpenKeyExW(key, subPath, 0, KEY_READ | KEY_WRITE, &opened);
  if (rc != ERROR_SUCCESS) return rc;
  LONG result = ERROR_SUCCESS;
  for (;;) {
    WCHAR name[kEnumNameChars];
    DWORD length = kEnumNameChars;
    // Index 0 is read each time because the subkey found there is deleted before the next round
    // and the rest move down. With subkeys A and B, the rounds see A, then B, then
    // ERROR_NO_MORE_ITEMS. Counting the index up would skip B.
    const LONG e = RegEnumKeyExW(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) {
      result = e;
      break;
    }
    LONG d = deleteSubkeys(opened, name, depth + 1);
    // A key that still has subkeys may refuse deletion, so the descent must succeed first. Any
    // failure has to leave the loop, since the same subkey would otherwise come back at index 0
    // without end.
    if (d == ERROR_SUCCESS) d = qav_RegDeleteKeyW(opened, name);
    if (d != ERROR_SUCCESS) {
      result = d;
      break;
    }
  }
  // The handle is closed after a failed loop too, but an earlier error is kept over one from
  // closing. A failed close with a last error of 0 becomes ERROR_GEN_FAILURE, so that it can't be
  // taken for success.
  if (!CloseQAVKeyW(opened) && result == ERROR_SUCCESS) {
    const DWORD error = GetLastError();
    result = error ? static_cast<LONG>(error) : ERROR_GEN_FAILURE;
  }
  return result;
}

}  // namespace
}  // namespace qav

using namespace qav;

extern "C" {

// ---------------------------------------------------------------- wrappers

LONG WINAPI qav_RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                 LPDWORD dataLength) {
  const DWORD entryLength = dataLength ? *dataLength : 0;
  return WithKey(key, [&](HKEY k) {
    return CallUnderLock(valueLockName(view(valueName)), [&] {
      // The query overwrites the length, even when it fails with ERROR_MORE_DATA, so each run of
      // this call starts from the caller's value. Otherwise, with a 260-byte buffer and a 600-byte
      // value, a second run would claim 600 bytes of room and write past the buffer.
      if (dataLength) *dataLength = entryLength;
      return RegQueryValueExW(k, valueName, reserved, type, data, dataLength);
    });
  });
}

// Calls the narrow API instead of forwarding to the wide form, because string data must come back
// narrow as well. The value name is widened just for the lock, so both forms agree on the lock
// name.
LONG WINAPI qav_RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                 LPDWORD dataLength) {
  const DWORD entryLength = dataLength ? *dataLength : 0;
  return WithKey(key, [&](HKEY k) {
    return CallUnderLock(valueLockName(widenArg(valueName).text), [&] {
      if (dataLength) *dataLength = entryLength;
      return RegQueryValueExA(k, valueName, reserved, type, data, dataLength);
    });
  });
}

LONG WINAPI qav_RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD dataLength) {
  // The lock name comes from the value name alone, not from the key. The last callable gets the
  // result of the write and tells the watchers of k, the handle the write really used.
  return WithKey(key, [&](HKEY k) {
    return CallUnderLock(
        valueLockName(view(valueName)), [&] { return RegSetValueExW(k, valueName, reserved, type, data, dataLength); },
        [&](LONG rc) { notifyValueChange(rc, k); });
  });
}

LONG WINAPI qav_RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD dataLength) {
  return WithKey(key, [&](HKEY k) {
    return CallUnderLock(
        valueLockName(widenArg(valueName).text),
        [&] { return RegSetValueExA(k, valueName, reserved, type, data, dataLength); },
        [&](LONG rc) { notifyValueChange(rc, k); });
  });
}

LONG WINAPI qav_RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return WithKey(key, [&](HKEY k) {
    return CallUnderLock(
        valueLockName(view(valueName)), [&] { return RegDeleteValueW(k, valueName); },
        [&](LONG rc) { notifyValueChange(rc, k); });
  });
}

LONG WINAPI qav_RegDeleteValueA(HKEY key, LPCSTR valueName) {
  // No data passes through a delete, so forwarding to the wide form is enough here. The widened
  // temporary lives until the call returns.
  return qav_RegDeleteValueW(key, widenArg(valueName).get());
}

LONG WINAPI qav_RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  return WithKey(key, [&](HKEY k) {
    // Creating, opening and deleting keys share this one lock name, unlike value access, which
    // takes a name made from the value.
    return CallUnderLock(
        kAccessMutexName, [&] { return RegDeleteKeyW(k, subKey); },
        [&](LONG rc) {
          if (rc == ERROR_SUCCESS && IsWin9xW()) NotifyKeyChangeW(k, view(subKey), TRUE);
        });
  });
}

LONG WINAPI qav_RegDeleteKeyA(HKEY key, LPCSTR subKey) { return qav_RegDeleteKeyW(key, widenArg(subKey).get()); }

LONG WINAPI qav_RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                                LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  // Kept locally because the step after the call needs it even when the caller passes no
  // disposition pointer. It stays 0 if nothing was created or opened, and the caller then receives
  // 0.
  DWORD created = 0;
  const LONG rc = WithKey(key, [&](HKEY k) {
    return CallUnderLock(
        kAccessMutexName,
        [&] { return RegCreateKeyExW(k, subKey, reserved, keyClass, options, access, security, result, &created); },
        [&](LONG r) {
          if (r != ERROR_SUCCESS || !IsWin9xW() || !result) return;
          TrackOpenedKeyW(*result, k, view(subKey));
          // Opening a key that already existed changes nothing for watchers of the parent, so they
          // are told of new keys alone.
          if (created == REG_CREATED_NEW_KEY) NotifyKeyChangeW(k, view(subKey), TRUE);
        });
  });
  // Passes the caller's handle, not k: the path table is keyed by the handles callers hold, and a
  // reopened parent would not be found under its replacement. The access mask is kept so that a
  // reopen asks for the same rights.
  if (rc == ERROR_SUCCESS && result) RememberKeyPath(*result, key, view(subKey), access);
  if (disposition) *disposition = created;
  return rc;
}

LONG WINAPI qav_RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                                LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  // The class parameter is a writable string, so the wide copy needs a named object. A null class
  // stays null instead of turning into an empty one.
  Widened wideClass = widenArg(keyClass);
  return qav_RegCreateKeyExW(key, widenArg(subKey).get(), reserved, wideClass.present ? wideClass.text.data() : nullptr,
                             options, access, security, result, disposition);
}

LONG WINAPI qav_RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  const LONG rc = WithKey(key, [&](HKEY k) {
    return CallUnderLock(
        kAccessMutexName, [&] { return RegOpenKeyExW(k, subKey, options, access, result); },
        [&](LONG r) {
          if (r == ERROR_SUCCESS && IsWin9xW() && result) TrackOpenedKeyW(*result, k, view(subKey));
        });
  });
  if (rc == ERROR_SUCCESS && result) RememberKeyPath(*result, key, view(subKey), access);
  return rc;
}

LONG WINAPI qav_RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  return qav_RegOpenKeyExW(key, widenArg(subKey).get(), options, access, result);
}

LONG WINAPI qav_RegNotifyChangeKeyValueW(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  if (!IsWin9xW())
    return WithKey(key, [&](HKEY k) {
      // Runs outside the access lock; a synchronous call blocks until a change comes and would
      // keep others out for that long.
      return withRetries([&] { return RegNotifyChangeKeyValue(k, watchSubtree, filter, event, asynchronous); });
    });
  LockGuard lock(AcquireAccessLock());
  if (!lock) return LONG(GetLastError());
  // Clears a signal left from an earlier change before registering, so that the event can't report
  // it as a new one. The filter and the asynchronous flag play no part on this path.
  if (!ResetEvent(event)) return ERROR_INVALID_HANDLE;
  return RegisterKeyChangeEvent(key, watchSubtree, event);
}

LONG WINAPI qav_RegNotifyChangeKeyValueA(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  return qav_RegNotifyChangeKeyValueW(key, watchSubtree, filter, event, asynchronous);
}

LONG WINAPI qav_RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                              LPDWORD classLength, PFILETIME lastWrite) {
  return WithKey(key, [&](HKEY k) {
    return RegEnumKeyExW(k, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
  });
}

LONG WINAPI qav_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR keyClass,
                              LPDWORD classLength, PFILETIME lastWrite) {
  return WithKey(key, [&](HKEY k) {
    return RegEnumKeyExA(k, index, name, nameLength, reserved, keyClass, classLength, lastWrite);
  });
}

// ---------------------------------------------------------------- value helpers

LONG WINAPI qav_readW(HKEY key, LPCWSTR valueName, LPVOID buffer, LPDWORD length) {
  return qav_RegQueryValueExW(key, valueName, nullptr, nullptr, static_cast<LPBYTE>(buffer), length);
}

// Sizes count narrow bytes here. A 200-character name in single-byte text needs 201 bytes and fits
// a 260-byte buffer, while the wide read needs 402 and gives ERROR_MORE_DATA.
LONG WINAPI qav_readA(HKEY key, LPCSTR valueName, LPVOID buffer, LPDWORD length) {
  return qav_RegQueryValueExA(key, valueName, nullptr, nullptr, static_cast<LPBYTE>(buffer), length);
}

LONG WINAPI qav_readDWORDW(HKEY key, LPCWSTR valueName, LPDWORD value) {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD length = sizeof data;
  const LONG rc = qav_RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &length);
  // A server out of reach, or refusing the user, is said as it is.
  if (IsServerFailure(rc)) return rc;
  // REG_BINARY of four bytes is accepted because qav_writeW stores whatever it is given under that
  // type. A missing value, another size or another type all end as ERROR_GEN_FAILURE, with the
  // caller's variable untouched.
  if (rc != ERROR_SUCCESS || length != sizeof data || (type != REG_DWORD && type != REG_BINARY) || !value)
    return ERROR_GEN_FAILURE;
  *value = data;
  return ERROR_SUCCESS;
}

LONG WINAPI qav_readDWORDA(HKEY key, LPCSTR valueName, LPDWORD value) {
  return qav_readDWORDW(key, widenArg(valueName).get(), value);
}

LONG WINAPI qav_writeW(HKEY key, LPCWSTR valueName, LPCVOID data, DWORD length) {
  return qav_RegSetValueExW(key, valueName, 0, REG_BINARY, static_cast<const BYTE*>(data), length);
}

LONG WINAPI qav_writeA(HKEY key, LPCSTR valueName, LPCVOID data, DWORD length) {
  return qav_RegSetValueExA(key, valueName, 0, REG_BINARY, static_cast<const BYTE*>(data), length);
}

LONG WINAPI qav_writeStringW(HKEY key, LPCWSTR valueName, LPCWSTR text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  const std::size_t chars = std::char_traits<char16_t>::length(text);
  // Keeps the byte count within a DWORD: 0x7FFFFFFE characters give 0xFFFFFFFE bytes with the
  // terminator, and one more would wrap to 0.
  if (chars >= 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;
  const DWORD bytes = static_cast<DWORD>((chars + 1) * sizeof(WCHAR));
  return qav_RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

LONG WINAPI qav_writeStringA(HKEY key, LPCSTR valueName, LPCSTR text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  const std::size_t chars = std::strlen(text);
  // One byte per character here, so the limit is higher; the terminator would wrap a length of
  // 0xFFFFFFFF to 0.
  if (chars >= 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  return qav_RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(chars + 1));
}

LONG WINAPI qav_writeDWORDW(HKEY key, LPCWSTR valueName, DWORD value) {
  return qav_RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG WINAPI qav_writeDWORDA(HKEY key, LPCSTR valueName, DWORD value) {
  return qav_writeDWORDW(key, widenArg(valueName).get(), value);
}

LONG WINAPI qav_deleteW(HKEY key, LPCWSTR valueName) { return qav_RegDeleteValueW(key, valueName); }
LONG WINAPI qav_deleteA(HKEY key, LPCSTR valueName) { return qav_RegDeleteValueA(key, valueName); }
LONG WINAPI qav_deleteSubkeyW(HKEY key, LPCWSTR subKey) { return qav_RegDeleteKeyW(key, subKey); }
LONG WINAPI qav_deleteSubkeyA(HKEY key, LPCSTR subKey) { return qav_RegDeleteKeyA(key, subKey); }

LONG WINAPI qav_notifyW(HKEY key, BOOL watchSubtree, HANDLE event) {
  return qav_RegNotifyChangeKeyValueW(key, watchSubtree, kNotifyFilter, event, TRUE);
}

LONG WINAPI qav_notifyA(HKEY key, BOOL watchSubtree, HANDLE event) { return qav_notifyW(key, watchSubtree, event); }

// A null or empty path opens the key itself, so its own subkeys are deleted.
LONG WINAPI qav_DeleteSubkeysW(HKEY key, LPCWSTR subPath) { return deleteSubkeys(key, subPath, 0); }

LONG WINAPI qav_DeleteSubkeysA(HKEY key, LPCSTR subPath) { return qav_DeleteSubkeysW(key, widenArg(subPath).get()); }

LONG WINAPI qav_DeleteKeyAndSubkeysW(HKEY key, LPCWSTR subPath) {
  // The subkeys go first, and if any of them can't be deleted the key itself is left alone.
  const LONG rc = qav_DeleteSubkeysW(key, subPath);
  if (rc != ERROR_SUCCESS) return rc;
  return qav_RegDeleteKeyW(key, subPath);
}

LONG WINAPI qav_DeleteKeyAndSubkeysA(HKEY key, LPCSTR subPath) {
  return qav_DeleteKeyAndSubkeysW(key, widenArg(subPath).get());
}

// ---------------------------------------------------------------- printer helpers

BOOL WINAPI PrinterRegistryKeyPresentW(LPCWSTR printerName) {
  const auto path = BuildPrinterKeyPathW(printerName);
  if (!path) return FALSE;
  HKEY key = nullptr;
  // Uses the plain open and close, so the probe never enters the path table. Any failure counts as
  // absent, including a refused access.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(key);
  return TRUE;
}

BOOL WINAPI PrinterRegistryKeyPresentA(LPCSTR printerName) {
  return PrinterRegistryKeyPresentW(widenArg(printerName).get());
}

// The caller's buffer must hold MAX_PATH characters, as no size is passed: up to 259 and the
// terminator are written. On failure it holds an empty string.
BOOL WINAPI PrinterNameFromHandleW(LPWSTR name, HANDLE printer) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  name[0] = 0;
  constexpr DWORD kInfoBytes = 540;
  alignas(8) BYTE info[kInfoBytes];
  DWORD needed = 0;
  const WCHAR* found = nullptr;
  // Level 5 is tried first and level 4 when that fails; both structures carry the printer name,
  // and the second call may reuse the buffer.
  if (GetPrinterW(printer, 5, info, kInfoBytes, &needed))
    found = reinterpret_cast<const PRINTER_INFO_5W*>(info)->pPrinterName;
  else if (GetPrinterW(printer, 4, info, kInfoBytes, &needed))
    found = reinterpret_cast<const PRINTER_INFO_4W*>(info)->pPrinterName;
  if (!found) return FALSE;
  // The name may lie inside our buffer: never look past its end.
  std::size_t limit = MAX_PATH;
  const auto* at = reinterpret_cast<const BYTE*>(found);
  // A name starting 40 bytes into the buffer has (540 - 40) / 2 = 250 characters before the end,
  // so the limit drops from 260 to 250. A pointer outside the buffer keeps MAX_PATH.
  if (at >= info && at < info + kInfoBytes)
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(info + kInfoBytes - at) / sizeof(WCHAR));
  std::size_t length = 0;
  while (length < limit && found[length]) ++length;
  // Reaching the limit means no terminator was found within it; the name is refused rather than
  // cut short.
  if (length >= limit) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(name, found, (length + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL WINAPI PrinterNameFromHandleA(LPSTR name, HANDLE printer) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  name[0] = 0;
  WCHAR wide[MAX_PATH];
  if (!PrinterNameFromHandleW(wide, printer)) return FALSE;
  bool lossy = false;
  const std::string text = qv::narrow(wide, &lossy);
  // A name with replaced characters could denote another printer or none, so it is refused. The
  // narrow form has one byte per character, so MAX_PATH bytes are enough for the caller's buffer.
  if (lossy) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  std::memcpy(name, text.c_str(), text.size() + 1);
  return TRUE;
}

}  // extern "C"
