// The security descriptors, tokens and access checks of the registry, and
// the text and record forms of its keys: shared by this library's client
// calls and the object server's hive engine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/latin1.h"
#include "win32/advapi32.h"

namespace qv::adv {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- text
// Upper-case fold of one UTF-16 unit (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic); names compare equal when their folds are equal.
char16_t foldUnit(char16_t c);
// Fold as big-endian bytes, so that byte order is code-unit order.
Bytes foldKey(std::u16string_view name);
Bytes toBytes(std::u16string_view s);  // UTF-16LE
std::u16string fromBytes(const void* p, std::size_t n);
// Narrow text is Latin-1, byte for byte; wider units become '?'.
using qv::narrow;
using qv::widen;
std::size_t wlen(const WCHAR* s, std::size_t max);

// ---------------------------------------------------------------- security
// A parsed descriptor; the SIDs and ACLs are kept as their binary forms.
struct Descriptor {
  WORD control = 0;
  std::optional<Bytes> owner, group;
  bool daclPresent = false;
  std::optional<Bytes> dacl;  // absent with daclPresent: a NULL DACL (no restriction)
};

bool validSid(const std::uint8_t* p, std::size_t avail, std::size_t* len);
bool validAcl(const std::uint8_t* p, std::size_t avail);
// From a caller's descriptor in either form; false when it is malformed.
bool readDescriptor(const void* sd, std::size_t avail, Descriptor& out);
bool parseSelfRelative(const Bytes& rel, Descriptor& out);
Bytes toSelfRelative(const Descriptor& d);
// As stored with a key: the DACL cut to its entries.
Bytes storedForm(const Descriptor& d);

Bytes makeSid(std::uint8_t authority, std::initializer_list<DWORD> subs);

// The SIDs of the calling process: its Unix user, LocalSystem and
// Administrators for root, Administrators for members of the groups the
// setting security.admin_groups names (sudo and wheel), and Everyone, Authenticated Users and Users for every local
// user.
struct Token {
  Bytes user;
  std::vector<Bytes> sids;
  bool contains(const std::uint8_t* sid, std::size_t len) const;
};
const Token& callerToken();

ACCESS_MASK mapKeyRights(ACCESS_MASK m);
// Rights granted on an object with descriptor `rel` (self-relative) for
// `desired`; nullopt when denied. An empty descriptor restricts nothing.
std::optional<ACCESS_MASK> accessCheck(const Bytes& rel, ACCESS_MASK desired, ACCESS_MASK all);

// Descriptor of a hive's root key when the hive is made.
Bytes rootDescriptor(bool userHive);
// A new key without a descriptor of its own: its parent's, owned by the caller.
Bytes inheritDescriptor(const Bytes& parentRel);

// ---------------------------------------------------------------- the caller
// Whom a registry call made inside the object server acts for, and where
// that caller's hives are. Without one, calls act for this process.
struct CallContext {
  const Token* token = nullptr;  // whose rights are checked
  bool root = false;             // the caller is root
  std::string hive[3];           // files of HKEY_LOCAL_MACHINE, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER
  std::string boot;              // the boot id volatile keys are stamped with
  std::string rootOwner;         // names the watches set on a predefined root
  DWORD pid = 0;                 // the caller's process, for its watches
  std::uint64_t start = 0;
  std::uint32_t uid = 0;         // the caller's user, whose watches are counted
  std::uint32_t watchLimit = 0;  // most watches of that user in one hive; 0: no limit
  // Most keys that user may have made in one hive, and most bytes its own
  // hive may take on the disk; 0: no limit.
  std::uint32_t keyLimit = 0;
  std::uint64_t hiveBytesLimit = 0;
  // Most bytes that user may store in each of the machine's shared hives.
  std::uint64_t sharedHiveBytesLimit = 0;
};
// Sets the context of this thread for its lifetime.
class ContextScope {
 public:
  explicit ContextScope(const CallContext* c);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const CallContext* prev_;
};
const CallContext* callContext();
// The SIDs of a Unix user with these groups, mapped as for this process.
Token tokenFor(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// One of the predefined root keys.
bool isPredefined(HKEY k);

// ---------------------------------------------------------------- records
// One subkey or value, as enumerated.
struct Entry {
  std::u16string name;
  Bytes cls;
  std::int64_t mtime = 0;
  DWORD type = 0;
  Bytes data;
};
// What a key holds, as queried.
struct Info {
  Bytes cls;
  DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0, sdLen = 0;
  std::int64_t mtime = 0;
};

}  // namespace qv::adv
