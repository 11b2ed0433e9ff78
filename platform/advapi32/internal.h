// The client half of the registry: the wide calls the exported forms wrap.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "qv/registry_security.h"

namespace qv::adv {

// ---------------------------------------------------------------- registry
// The wide calls, made through the object server; the exported A and W
// forms convert and check around them.
LONG openKey(HKEY hKey, const WCHAR* sub, REGSAM sam, PHKEY out);
LONG createKey(HKEY hKey, const WCHAR* sub, const WCHAR* cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
               PHKEY out, LPDWORD disposition);
LONG closeKey(HKEY hKey);
LONG deleteKey(HKEY hKey, const WCHAR* sub);
LONG deleteTree(HKEY hKey, const WCHAR* sub);
LONG getValue(HKEY hKey, std::u16string_view name, DWORD& type, Bytes& data);
LONG setValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
LONG deleteValue(HKEY hKey, std::u16string_view name);
LONG enumKey(HKEY hKey, DWORD index, Entry& e);
LONG enumValue(HKEY hKey, DWORD index, Entry& e);
LONG queryInfo(HKEY hKey, Info& info);
LONG notify(HKEY hKey, BOOL subtree, DWORD filter, HANDLE event, BOOL async);
LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD size);

FILETIME toFiletime(std::int64_t micros);

}  // namespace qv::adv
