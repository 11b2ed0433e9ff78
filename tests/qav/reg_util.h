// Direct registry look-ups that tests use to check what the store did.
#pragma once

#include <win32/advapi32.h>
#include <win32/kernel32.h>

#include <optional>
#include <string>
#include <vector>

namespace qavtest {

// Looks keys up and changes them through the plain registry calls, so a test can compare what the
// store did with what the registry holds. The helpers close the handles they open before
// returning, and report a failed open as false, nullopt or an empty vector. daclMasks works on the
// bytes that keySecurity fetched.
inline const std::u16string kPrinters = u"System\\CurrentControlSet\\Control\\Print\\Printers\\";

inline bool keyExists(const std::u16string& path, HKEY root = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

inline std::optional<DWORD> readDword(const std::u16string& path, const char16_t* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD data = 0, type = 0, length = sizeof data;
  const LONG rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &length);
  RegCloseKey(key);
  // The type is not tested, but the size is: a flag of two bytes is read without error and leaves
  // length at 2, which gives nullopt.
  if (rc != ERROR_SUCCESS || length != sizeof data) return std::nullopt;
  return data;
}

inline std::vector<BYTE> keySecurity(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  DWORD length = 0;
  // This first call has no buffer and is expected to fail; it puts the needed size in length. A
  // length still 0 means that nothing can be read.
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &length);
  std::vector<BYTE> bytes(length);
  if (length == 0 || RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, bytes.data(), &length) != ERROR_SUCCESS)
    bytes.clear();
  RegCloseKey(key);
  return bytes;
}

// Access masks of the DACL's entries, in order.
inline std::vector<DWORD> daclMasks(const std::u16string& path) {
  std::vector<BYTE> sd = keySecurity(path);
  std::vector<DWORD> masks;
  if (sd.empty()) return masks;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  // acl points into sd, so sd has to outlive the loop below.
  if (!GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted) || !present || !acl) return masks;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(acl, i, &ace)) masks.push_back(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask);
  }
  return masks;
}

// Gives a key a DACL that lets everyone do everything, unlike the store's.
inline bool setWorldDacl(const std::u16string& path) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return false;
  // The one entry needs 8 bytes for the ACL header, 8 for the ACE header and mask and 12 for the
  // SID, 28 in total.
  alignas(8) BYTE aclBytes[256] = {};
  auto* acl = reinterpret_cast<PACL>(aclBytes);
  SECURITY_DESCRIPTOR sd{};
  // The descriptor keeps a pointer to acl rather than a copy, so both must live until
  // RegSetKeySecurity.
  bool ok = InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, everyone) &&
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  HKEY key = nullptr;
  ok = ok && RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS;
  if (key) {
    ok = ok && RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  FreeSid(everyone);
  return ok;
}

inline bool createKey(const std::u16string& path, DWORD options = REG_OPTION_NON_VOLATILE) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Masks in the order that daclMasks returns them, so a comparison also checks the order of the
// entries.
inline const std::vector<DWORD> kStoreKeyDacl = {KEY_ALL_ACCESS, KEY_ALL_ACCESS, KEY_READ | KEY_WRITE | DELETE};

}  // namespace qavtest
