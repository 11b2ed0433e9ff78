// Registry and security interface of this layer, with Win32's names.
// Hives live in SQLite databases; see platform/advapi32/README.md.
#pragma once

#include "win32/types.h"

#if __has_include("win32/kernel32.h")
#include "win32/kernel32.h"
#else
// Without kernel32.h the structure stays incomplete, which is enough here because the registry
// calls only take a pointer to it.
struct _SECURITY_ATTRIBUTES;
typedef struct _SECURITY_ATTRIBUTES *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
#endif

// ---------------------------------------------------------------- roots
#define QV_PREDEFINED_HKEY(v) ((HKEY)(ULONG_PTR)(LONG)(v))
// The cast chain matters on 64-bit builds. With a 32-bit LONG, 0x80000000 turns negative and is
// sign-extended to 0xFFFFFFFF80000000 before it becomes a handle. Casting straight from the
// unsigned value would give 0x0000000080000000, which compares unequal to a root made by this
// macro.
#define HKEY_CLASSES_ROOT QV_PREDEFINED_HKEY(0x80000000)
#define HKEY_CURRENT_USER QV_PREDEFINED_HKEY(0x80000001)
#define HKEY_LOCAL_MACHINE QV_PREDEFINED_HKEY(0x80000002)
#define HKEY_USERS QV_PREDEFINED_HKEY(0x80000003)
// The numbering skips 0x80000004. These are Win32's fixed values, so the gap must not be closed.
#define HKEY_CURRENT_CONFIG QV_PREDEFINED_HKEY(0x80000005)

// ---------------------------------------------------------------- rights
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
// The two WOW64 bits choose a registry view and grant no access. KEY_ALL_ACCESS does not contain
// them, so a caller that needs a particular view has to add the bit itself.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
// Combined masks: 0x20000 is the standard read right, and 0x19 adds query (0x01), enumerate (0x08)
// and notify (0x10).
#define KEY_READ 0x00020019u
// The same standard right plus set value (0x02) and create subkey (0x04). Writing does not include
// querying, so a caller that does both needs KEY_READ | KEY_WRITE.
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE KEY_READ
// 0xF0000 holds the four standard rights, and 0x3F all six key-specific bits from KEY_QUERY_VALUE
// to KEY_CREATE_LINK.
#define KEY_ALL_ACCESS 0x000F003Fu

// ---------------------------------------------------------------- values
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
// An alias with the same number as REG_DWORD, so a switch that lists both fails to compile.
// REG_QWORD_LITTLE_ENDIAN is the same kind of alias.
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

#define REG_OPTION_RESERVED 0x0000u
// Zero means the absence of REG_OPTION_VOLATILE. It can't be tested with &, so check the volatile
// bit instead.
#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_OPTION_CREATE_LINK 0x0002u
#define REG_OPTION_BACKUP_RESTORE 0x0004u
#define REG_OPTION_OPEN_LINK 0x0008u

// Disposition results, not flags: compare them with ==.
#define REG_CREATED_NEW_KEY 0x0001u
#define REG_OPENED_EXISTING_KEY 0x0002u

#define REG_NOTIFY_CHANGE_NAME 0x0001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x0002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x0004u
#define REG_NOTIFY_CHANGE_SECURITY 0x0008u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u
// The union of the five filters above: 0x1 | 0x2 | 0x4 | 0x8 | 0x10000000. A new filter bit has to
// be added here as well.
#define REG_LEGAL_CHANGE_FILTER 0x1000000Fu

// ---------------------------------------------------------------- security
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
// These bits name the parts of a descriptor that a get or set call concerns. They can be combined:
// owner and DACL together are 0x5.
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

// Both are plain void pointers, so the compiler accepts a SID where a descriptor is expected, and
// the reverse. Callers have to keep them apart.
typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;

// A 48-bit number with the most significant byte first, which is why the authority macros put
// their value in the last byte.
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Variable-length record: SubAuthority is declared with one element but really holds
// SubAuthorityCount of them. The true size is 8 + 4 * count bytes, so S-1-5-32-544 with two takes
// 16 bytes while sizeof(SID) is only 12. Copying by sizeof would cut it short.
typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// 8 fixed bytes plus 15 * 4 gives 68, enough for a buffer that must hold any valid SID.
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)

// The authority macros are brace initialisers, not expressions. They can initialise a
// SID_IDENTIFIER_AUTHORITY variable but can't be passed directly as a pointer argument.
#define SECURITY_NULL_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 2 }
#define SECURITY_CREATOR_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 3 }
#define SECURITY_NT_AUTHORITY \
  { 0, 0, 0, 0, 0, 5 }
// Local Unix accounts: S-1-22-1-<uid> for users, S-1-22-2-<gid> for groups.
#define QV_UNIX_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 22 }

// A RID means something only together with its authority. The first four are all 0 and differ by
// authority alone: S-1-1-0 is everyone, S-1-3-0 the creator owner.
#define SECURITY_NULL_RID 0x00000000u
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_LOCAL_RID 0x00000000u
#define SECURITY_CREATOR_OWNER_RID 0x00000000u
#define SECURITY_DIALUP_RID 0x00000001u
#define SECURITY_NETWORK_RID 0x00000002u
#define SECURITY_BATCH_RID 0x00000003u
#define SECURITY_INTERACTIVE_RID 0x00000004u
#define SECURITY_SERVICE_RID 0x00000006u
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000Bu
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_LOCAL_SERVICE_RID 0x00000013u
#define SECURITY_NETWORK_SERVICE_RID 0x00000014u
// Comes first under the NT authority, with one of the alias RIDs after it. Administrators is 0x20
// then 0x220, in decimal S-1-5-32-544, and therefore needs two sub-authorities.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222u
#define DOMAIN_ALIAS_RID_POWER_USERS 0x00000223u

// Header only: the entries follow it directly in the same buffer. AclSize counts the header and
// the whole space for entries, and as a WORD it limits a list to 65535 bytes.
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

#define ACL_REVISION 2
#define ACL_REVISION_DS 4

// Common start of every entry. AceType tells which structure to read it as, and AceSize is the
// distance to the next entry, so a wrong size misplaces everything after it.
typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1

// The first four say how children receive an entry; INHERITED_ACE instead marks an entry that came
// from a parent.
#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
// All five flags above: 1 + 2 + 4 + 8 + 16 = 31.
#define VALID_INHERIT_FLAGS 0x1F

// SidStart is the first DWORD of a SID stored in place, not a pointer or an offset. The entry size
// is therefore sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) plus the SID length: with a 12-byte SID,
// 12 - 4 + 12 = 20 bytes.
typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// Field for field the same layout as the allowed entry, so only Header.AceType separates granting
// from denying.
typedef struct _ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

// Absolute form: the parts are pointers.
typedef struct _SECURITY_DESCRIPTOR {
  // The first three fields sit at the same offsets as in the self-relative form, so Control can be
  // read before the form is known. SE_SELF_RELATIVE in it then decides which structure applies.
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  // In Win32 a DACL marked present but null grants everyone full access, while a present list with
  // no entries grants nobody any.
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// Self-relative form: the parts are byte offsets from the start (0 = absent).
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  // Offsets stay 32 bits wide whatever the pointer size, so this header is 20 bytes on every build
  // and the whole descriptor can be moved or stored as one block.
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_REVISION1 1
// The size of the absolute form, which grows with the pointers: 40 bytes on a 64-bit build against
// 20 for the self-relative header. It suits a buffer for InitializeSecurityDescriptor, not a size
// check on self-relative data.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// Separates "no DACL given" from "a null DACL given"; the pointer alone can't tell the two apart.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

// The numbers follow from position, from 0 up to 12 for SE_REGISTRY_WOW64_32KEY. Inserting or
// reordering a name would change the values that callers were built with.
typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
  SE_WINDOW_OBJECT,
  SE_DS_OBJECT,
  SE_DS_OBJECT_ALL,
  SE_PROVIDER_DEFINED_OBJECT,
  SE_WMIGUID_OBJECT,
  SE_REGISTRY_WOW64_32KEY
} SE_OBJECT_TYPE;

// In Win32, GRANT_ACCESS adds to the rights a trustee already has, SET_ACCESS replaces them, and
// REVOKE_ACCESS removes the trustee's entries. The values depend on the order here.
typedef enum _ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
  SET_AUDIT_SUCCESS,
  SET_AUDIT_FAILURE
} ACCESS_MODE;

typedef enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE } MULTIPLE_TRUSTEE_OPERATION;

// Tells how ptstrName in the trustee is to be read. TRUSTEE_IS_SID is 0, so a zero-filled trustee
// already claims to hold a SID.
typedef enum _TRUSTEE_FORM {
  TRUSTEE_IS_SID,
  TRUSTEE_IS_NAME,
  TRUSTEE_BAD_FORM,
  TRUSTEE_IS_OBJECTS_AND_SID,
  TRUSTEE_IS_OBJECTS_AND_NAME
} TRUSTEE_FORM;

typedef enum _TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
  TRUSTEE_IS_DELETED,
  TRUSTEE_IS_INVALID,
  TRUSTEE_IS_COMPUTER
} TRUSTEE_TYPE;

// The A and W forms differ only in the type of ptstrName. In SID form the pointer needs a cast and
// no text conversion may touch it.
typedef struct _TRUSTEE_A {
  struct _TRUSTEE_A* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPSTR ptstrName;  // a PSID when TrusteeForm is TRUSTEE_IS_SID
} TRUSTEE_A, *PTRUSTEE_A;

typedef struct _TRUSTEE_W {
  struct _TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // a PSID when TrusteeForm is TRUSTEE_IS_SID
} TRUSTEE_W, *PTRUSTEE_W;

// These have the same values as the matching ACE flags: 0x1 objects, 0x2 containers, 0x4 no
// propagation, 0x8 inherit only. SUB_CONTAINERS_AND_OBJECTS_INHERIT is 0x1 | 0x2.
#define NO_INHERITANCE 0x0
#define SUB_OBJECTS_ONLY_INHERIT 0x1
#define SUB_CONTAINERS_ONLY_INHERIT 0x2
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3
#define INHERIT_NO_PROPAGATE 0x4
#define INHERIT_ONLY 0x8

// One requested change to an ACL: who (Trustee), which rights, how they combine with existing
// entries, and what children inherit. SetEntriesInAcl takes an array of these.
typedef struct _EXPLICIT_ACCESS_A {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_A Trustee;
} EXPLICIT_ACCESS_A, *PEXPLICIT_ACCESS_A;

typedef struct _EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;

#ifdef UNICODE
// Has to follow the same UNICODE choice as the SetEntriesInAcl macro further down, or the array
// type would not match the function.
typedef EXPLICIT_ACCESS_W EXPLICIT_ACCESS;
typedef TRUSTEE_W TRUSTEE;
#else
typedef EXPLICIT_ACCESS_A EXPLICIT_ACCESS;
typedef TRUSTEE_A TRUSTEE;
#endif
typedef EXPLICIT_ACCESS* PEXPLICIT_ACCESS;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- registry
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// The exported A and W forms convert and check their arguments around the wide registry calls, so
// both work on the same keys.
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
// lpdwDisposition tells whether the key was created or already there, which the returned status
// does not show: both cases are successes.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
// Each handle from an open or create call needs its own close. Closing also fires a pending change
// notification on that handle, so a waiter must not take the event alone as proof of a change.
LSTATUS WINAPI RegCloseKey(HKEY hKey);
LSTATUS WINAPI RegFlushKey(HKEY hKey);

// lpcbData is a byte count even in the W form: on entry the room in lpData, on return the size of
// the data. In Win32 a null lpData asks for the size only. The stored string may lack its
// terminator, so callers shouldn't rely on one.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);
// cbData counts bytes and, for strings, should include the terminator: L"ab" as REG_SZ is three
// 2-byte characters, so 6, while the A form passes 3.
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData);
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Deletes a key that has no subkeys.
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// samDesired is there for the KEY_WOW64_* bits, which pick the view to delete from.
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS WINAPI RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes the subkeys and values of the key (or of lpSubKey below it, which is then removed too).
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// Subkeys and values come in case-insensitive name order.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// lpcchName is read as capacity and overwritten with the length, so reset it before each call.
// Deleting a key during the loop shifts later indexes down; delete from the last index backwards,
// or keep taking index 0.
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
// Two units in one call: the name length counts characters, the data length bytes.
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// In Win32 the longest subkey, class and value name lengths are in characters without the
// terminator, despite the cb in their names; add one when sizing a buffer. Only lpcbMaxValueLen
// and lpcbSecurityDescriptor are bytes.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime);
LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime);

// One-shot: the event is set once by the first matching change (from any
// process) after the call, or when the key handle is closed.
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous);

// Only the parts named in SecurityInformation are meant to change; the others in the descriptor
// are not requested.
LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor);
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor);

// ---------------------------------------------------------------- security
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
// Pairs with AllocateAndInitializeSid. SIDs built in the caller's own buffer with InitializeSid or
// CopySid don't belong here.
PVOID WINAPI FreeSid(PSID pSid);
// In Win32 this fills the header and count only. The sub-authorities stay unset until written
// through GetSidSubAuthority.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount);
DWORD WINAPI GetSidLengthRequired(UCHAR nSubAuthorityCount);
// Returns a pointer into the SID itself, so writing through it changes the SID and it lives no
// longer than the SID does.
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
UCHAR* WINAPI GetSidSubAuthorityCount(PSID pSid);
DWORD WINAPI GetLengthSid(PSID pSid);
BOOL WINAPI IsValidSid(PSID pSid);
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);

// nAclLength must cover the header and every entry to be added. One allowed entry with a 12-byte
// SID needs 8 + 20 = 28 bytes.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
BOOL WINAPI IsValidAcl(PACL pAcl);
// In Win32 entries are appended and access checks read them in order, so denying entries should be
// added before allowing ones.
BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid);
// Hands out a pointer into the ACL, not a copy to be freed.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);
// The new ACL is allocated with LocalAlloc; the caller frees it with LocalFree.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl);
DWORD WINAPI SetEntriesInAclA(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_A pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl);

// Has to run before the Set calls, which expect an initialised descriptor in absolute form.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision);
// In Win32 the descriptor keeps the pointer and does not copy the ACL, so the list must outlive
// it. The same holds for the owner and group SIDs below.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted);
// Look at lpbDaclPresent first; pDacl has a meaning only when it is true.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted);
BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted);
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                       LPBOOL lpbOwnerDefaulted);
BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup, BOOL bGroupDefaulted);
BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup,
                                       LPBOOL lpbGroupDefaulted);
// Absolute (or self-relative) to self-relative; on a short buffer sets
// ERROR_INSUFFICIENT_BUFFER and stores the size needed.
BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                               PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor, LPDWORD lpdwBufferLength);

// "S-1-5-18" style text; the string is allocated with LocalAlloc.
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef UNICODE
// These are plain text macros, so they also rename any member or function of the same name in code
// that includes this header.
#define RegOpenKeyEx RegOpenKeyExW
#define RegOpenKey RegOpenKeyW
#define RegCreateKeyEx RegCreateKeyExW
#define RegCreateKey RegCreateKeyW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#define RegDeleteValue RegDeleteValueW
#define RegDeleteKey RegDeleteKeyW
#define RegDeleteKeyEx RegDeleteKeyExW
#define RegDeleteTree RegDeleteTreeW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumKey RegEnumKeyW
#define RegEnumValue RegEnumValueW
#define RegQueryInfoKey RegQueryInfoKeyW
#define SetEntriesInAcl SetEntriesInAclW
#define ConvertSidToStringSid ConvertSidToStringSidW
#else
#define RegOpenKeyEx RegOpenKeyExA
#define RegOpenKey RegOpenKeyA
#define RegCreateKeyEx RegCreateKeyExA
#define RegCreateKey RegCreateKeyA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#define RegDeleteValue RegDeleteValueA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteKeyEx RegDeleteKeyExA
#define RegDeleteTree RegDeleteTreeA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumKey RegEnumKeyA
#define RegEnumValue RegEnumValueA
#define RegQueryInfoKey RegQueryInfoKeyA
#define SetEntriesInAcl SetEntriesInAclA
#define ConvertSidToStringSid ConvertSidToStringSidA
#endif
