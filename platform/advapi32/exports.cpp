// The exported registry calls in their wide and narrow forms. Narrow names
// and string data are Latin-1; string values are kept wide.
#include <cstring>

#include "internal.h"

using namespace qv::adv;

namespace {

// Bounds the search for a name's terminator: a longer narrow name is cut at this many characters
// instead of being refused.
constexpr std::size_t kMaxName = 32767;

// A null name becomes the empty string, so null and "" name the same value in the calls below.
// Where null must stay distinct, as with subkey paths, the caller has to test its original
// pointer, because the result no longer shows the difference.
std::u16string wideName(const WCHAR* s) { return s ? std::u16string(s, wlen(s, kMaxName)) : std::u16string(); }
std::u16string widenName(const char* s) { return s ? widen(std::string_view(s, strnlen(s, kMaxName))) : u""; }

// The types whose data the narrow calls convert; data of any other type passes through byte for
// byte.
bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies a value out the Win32 way: the type always, the size needed on a
// short buffer (ERROR_MORE_DATA), only the size when there is no buffer.
LONG deliver(DWORD type, const Bytes& data, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  // Written before the size check, so a caller whose buffer is too short still learns the type.
  if (lpType) *lpType = type;
  // Success without copying, even if there is a buffer; hence the callers refuse data without a
  // count before they get here.
  if (!lpcbData) return ERROR_SUCCESS;
  // With 10 bytes to deliver and a count of 4, the count becomes 10 and the buffer stays
  // untouched.
  if (lpData && *lpcbData < data.size()) {
    *lpcbData = DWORD(data.size());
    return ERROR_MORE_DATA;
  }
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (lpData && !data.empty()) std::memcpy(lpData, data.data(), data.size());
  *lpcbData = DWORD(data.size());
  return ERROR_SUCCESS;
}

// Halves string data on its way out: the 8 bytes of a stored "abc" with its terminator become 4.
// The terminator is converted like any other character, so it is there only if it was stored.
Bytes narrowData(const Bytes& wide) {
  std::u16string s = fromBytes(wide.data(), wide.size());
  std::string n = narrow(s);
  return Bytes(n.begin(), n.end());
}

// Names into a caller's buffer of *cch characters (terminator included);
// on success *cch is the length without the terminator.
template <typename C>
LONG putName(const std::u16string& name, C* buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  // The count must have room for the terminator: "Run" needs 4. With 3, nothing is copied and the
  // count is set to 4.
  if (*cch < name.size() + 1) {
    *cch = DWORD(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Chosen at compile time by character width. In the narrow form units from 0x100 up become
    // '?', so different names can come out alike and need not lead back to their key.
    if constexpr (sizeof(C) == 1)
      buf[i] = name[i] < 0x100 ? C(name[i]) : C('?');
    else
      buf[i] = C(name[i]);
  }
  buf[name.size()] = 0;
  *cch = DWORD(name.size());
  return ERROR_SUCCESS;
}

// Shared by both widths, with C taken from the caller's buffers. The outputs are filled in
// sequence, so an error part way leaves the earlier ones already written.
template <typename C>
LONG enumKeyAny(HKEY hKey, DWORD index, C* name, LPDWORD cchName, LPDWORD reserved, C* cls, LPDWORD cchClass,
                PFILETIME ft) {
  if (reserved || !name || !cchName) return ERROR_INVALID_PARAMETER;
  Entry e;
  if (LONG err = enumKey(hKey, index, e)) return err;
  // After this the count holds the length without the terminator. If the class then fails to fit,
  // the caller must restore the name's buffer size before trying again: for "Run" it now says 3,
  // while 4 is needed.
  if (LONG err = putName(e.name, name, cchName)) return err;
  // A class buffer without a count is ignored. A count without a buffer receives the length in
  // characters, which is half the size because the class is kept as UTF-16 bytes.
  if (cls && cchClass) {
    if (LONG err = putName(fromBytes(e.cls.data(), e.cls.size()), cls, cchClass)) return err;
  } else if (cchClass) {
    *cchClass = DWORD(e.cls.size() / 2);
  }
  if (ft) *ft = toFiletime(e.mtime);
  return ERROR_SUCCESS;
}

template <typename C>
LONG enumValueAny(HKEY hKey, DWORD index, C* name, LPDWORD cchName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                  LPDWORD cbData) {
  if (reserved || !name || !cchName || (data && !cbData)) return ERROR_INVALID_PARAMETER;
  Entry e;
  if (LONG err = enumValue(hKey, index, e)) return err;
  // Converted before delivery, so that both the size check and the reported size count narrow
  // bytes.
  if (sizeof(C) == 1 && isString(e.type)) e.data = narrowData(e.data);
  // The name goes first: if it does not fit, neither type nor data is written. If only the data
  // does not fit, the name's count has already shrunk to its length and must be reset before a
  // retry.
  if (LONG err = putName(e.name, name, cchName)) return err;
  return deliver(e.type, e.data, type, data, cbData);
}

template <typename C>
LONG queryInfoAny(HKEY hKey, C* cls, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                  LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD sdLen,
                  PFILETIME ft) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  Info info;
  if (LONG err = queryInfo(hKey, info)) return err;
  if (cls && cchClass) {
    // A class buffer that is too short ends the call here, before any of the counts below are
    // filled in.
    if (LONG err = putName(fromBytes(info.cls.data(), info.cls.size()), cls, cchClass)) return err;
  } else if (cchClass) {
    *cchClass = DWORD(info.cls.size() / 2);
  }
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
  if (maxClassLen) *maxClassLen = info.maxClassLen;
  if (values) *values = info.values;
  if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
  // Narrow strings are half as long, but a maximum may stay generous.
  if (maxValueLen) *maxValueLen = info.maxValueLen;
  if (sdLen) *sdLen = info.sdLen;
  if (ft) *ft = toFiletime(info.mtime);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY out) {
  // Every option bit but REG_OPTION_OPEN_LINK is refused.
  if (options & ~REG_OPTION_OPEN_LINK) return ERROR_INVALID_PARAMETER;
  return openKey(hKey, sub, sam, out);
}
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR sub, DWORD options, REGSAM sam, PHKEY out) {
  std::u16string w = widenName(sub);
  // The original pointer is tested because widenName turns null into an empty string. The wide
  // copy is a local so that it outlives the call that reads it.
  return RegOpenKeyExW(hKey, sub ? w.c_str() : nullptr, options, sam, out);
}
// This older form has no access parameter, so it asks for whatever the key grants the caller.
LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR sub, PHKEY out) { return openKey(hKey, sub, MAXIMUM_ALLOWED, out); }
LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR sub, PHKEY out) {
  std::u16string w = widenName(sub);
  return openKey(hKey, sub ? w.c_str() : nullptr, MAXIMUM_ALLOWED, out);
}

// The unnamed reserved argument is ignored, whatever its value.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR sub, DWORD, LPWSTR cls, DWORD options, REGSAM sam,
                               LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disposition) {
  return createKey(hKey, sub, cls, options, sam, sa, out, disposition);
}
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR sub, DWORD, LPSTR cls, DWORD options, REGSAM sam,
                               LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disposition) {
  std::u16string w = widenName(sub), c = widenName(cls);
  return createKey(hKey, sub ? w.c_str() : nullptr, cls ? c.c_str() : nullptr, options, sam, sa, out, disposition);
}
LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR sub, PHKEY out) {
  // Stands for the arguments the short form lacks: no class, a key that is kept, no security
  // attributes and no report whether the key was created or opened.
  return createKey(hKey, sub, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, out, nullptr);
}
LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR sub, PHKEY out) {
  std::u16string w = widenName(sub);
  return RegCreateKeyW(hKey, sub ? w.c_str() : nullptr, out);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) { return closeKey(hKey); }

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  // Every call commits its own transaction; there is nothing left to write.
  Info info;
  // The information is thrown away; the query only shows whether the handle is usable.
  LONG err = queryInfo(hKey, info);
  // Being denied the query says nothing against flushing, so it counts as success; any other error
  // is returned.
  return err == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : err;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
  DWORD t = 0;
  Bytes d;
  // The whole value is fetched whatever the caller's buffer, so a call that only asks for the size
  // costs a full read.
  if (LONG err = getValue(hKey, wideName(name), t, d)) return err;
  return deliver(t, d, type, data, cbData);
}
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
  DWORD t = 0;
  Bytes d;
  if (LONG err = getValue(hKey, widenName(name), t, d)) return err;
  // Must precede deliver, or the caller would be told the wide size, twice what its buffer needs.
  if (isString(t)) d = narrowData(d);
  return deliver(t, d, type, data, cbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  return setValue(hKey, wideName(name), type, data, cbData);
}
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  // Checked before the string branch, which reads cbData bytes through the pointer itself.
  if (cbData && !data) return ERROR_INVALID_PARAMETER;
  if (!isString(type)) return setValue(hKey, widenName(name), type, data, cbData);
  // All cbData bytes are widened, embedded and final zeros included, since REG_MULTI_SZ uses zeros
  // as separators. No terminator is added: 3 bytes without one are stored as 6.
  Bytes wide = toBytes(widen(std::string_view(reinterpret_cast<const char*>(data), cbData)));
  return setValue(hKey, widenName(name), type, wide.data(), DWORD(wide.size()));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR name) { return deleteValue(hKey, wideName(name)); }
LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR name) { return deleteValue(hKey, widenName(name)); }

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR sub) { return deleteKey(hKey, sub); }
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR sub) {
  // Null is refused here because the widened copy would turn it into an empty path.
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::u16string w = widenName(sub);
  return deleteKey(hKey, w.c_str());
}
// The access mask and the last argument are ignored, so this acts exactly as RegDeleteKeyW.
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR sub, REGSAM, DWORD) { return deleteKey(hKey, sub); }
LSTATUS WINAPI RegDeleteKeyExA(HKEY hKey, LPCSTR sub, REGSAM, DWORD) { return RegDeleteKeyA(hKey, sub); }
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR sub) { return deleteTree(hKey, sub); }
LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR sub) {
  std::u16string w = widenName(sub);
  // Unlike RegDeleteKeyA, this hands a null path on as null, leaving its meaning to deleteTree.
  return deleteTree(hKey, sub ? w.c_str() : nullptr);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR cls,
                             LPDWORD cchClass, PFILETIME ft) {
  return enumKeyAny(hKey, index, name, cchName, reserved, cls, cchClass, ft);
}
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPSTR cls,
                             LPDWORD cchClass, PFILETIME ft) {
  return enumKeyAny(hKey, index, name, cchName, reserved, cls, cchClass, ft);
}
LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD index, LPWSTR name, DWORD cchName) {
  // The size comes by value, so the updated count lands in this function's own copy and the caller
  // learns neither the length nor the size needed. The character type is spelled out because it
  // cannot be deduced from a null class pointer.
  return enumKeyAny<WCHAR>(hKey, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}
LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD index, LPSTR name, DWORD cchName) {
  return enumKeyAny<char>(hKey, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD cbData) {
  return enumValueAny(hKey, index, name, cchName, reserved, type, data, cbData);
}
LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD cbData) {
  return enumValueAny(hKey, index, name, cchName, reserved, type, data, cbData);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR cls, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                                LPDWORD maxValueLen, LPDWORD sdLen, PFILETIME ft) {
  return queryInfoAny(hKey, cls, cchClass, reserved, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen,
                      maxValueLen, sdLen, ft);
}
LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR cls, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                                LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                                LPDWORD maxValueLen, LPDWORD sdLen, PFILETIME ft) {
  return queryInfoAny(hKey, cls, cchClass, reserved, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen,
                      maxValueLen, sdLen, ft);
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  return notify(hKey, subtree, filter, event, async);
}

LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
  return setKeySecurity(hKey, info, sd);
}
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD size) {
  return getKeySecurity(hKey, info, sd, size);
}

}  // extern "C"
