// Shared pieces of the registry and security code.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/latin1.h"
#include "win32/advapi32.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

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
// Administrators for root, Administrators for members of adm, sudo or
// wheel, and Everyone, Authenticated Users and Users for every local user.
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

// ---------------------------------------------------------------- hives
// getpid() without a system call: kept current across fork.
pid_t currentPid();

class Hive {
 public:
  Hive(std::string file, bool userHive, std::string boot);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  LONG open();  // creates the schema, purges volatile keys of other boots
  sqlite3* db() const { return db_; }
  sqlite3_stmt* stmt(const char* sql);  // cached; the caller resets it
  const std::string& file() const { return file_; }
  const std::string& boot() const { return boot_; }
  bool ownedHere() const { return pid_ == currentPid(); }

  std::recursive_mutex mu;
  bool broken = false;            // found damaged: no call touches it again
  std::uint64_t lastSweepMs = 0;  // when watches of ended processes were last looked for
  // How many watches each watched key has, kept in step with the watches
  // table, and the parents of keys changed: a change with no watch on its
  // path is matched without a query. A write rolled back after it changed
  // them leaves them stale, to be built again from the tables.
  std::unordered_map<sqlite3_int64, std::uint32_t> watchedKeys;
  std::unordered_map<sqlite3_int64, sqlite3_int64> parents;
  bool watchIndexStale = false;
  bool watchIndexChanged = false;  // by the write transaction under way
  // Room kept beside the hive for deletes when the disk is full.
  void keepReserve();
  bool releaseReserve();
  // Whether the hive's disk has little room left.
  bool spaceShort() const;
  // Gives the pages of deleted data back to the disk: the free pages at the
  // file's end and the write-ahead log. Uses the reserve's room for it.
  void giveBackSpace();

 private:
  LONG createFile();
  static int walHook(void* self, sqlite3* db, const char* name, int pages);

  std::string file_;
  bool user_;
  std::string boot_;
  sqlite3* db_ = nullptr;
  pid_t pid_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

LONG sqliteError(int rc);
// The hive of a predefined root for the caller of the call context (shared
// by all handles of this process).
LONG hiveFor(HKEY root, std::shared_ptr<Hive>& out);
bool isPredefined(HKEY k);

// ---------------------------------------------------------------- object server side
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
// Sets the event a watch names; the object server installs its own.
using SignalHook = void (*)(const std::string& token);
void setSignalHook(SignalHook hook);

// The registry over the hive databases, as the object server runs it.
// Handles are this process's own; paths and names are checked here.
namespace engine {
LONG openKey(HKEY hKey, const WCHAR* sub, REGSAM sam, PHKEY out);
LONG createKey(HKEY hKey, const WCHAR* sub, const WCHAR* cls, DWORD options, REGSAM sam, const Bytes* sd, PHKEY out,
               LPDWORD disposition);
LONG duplicateKey(HKEY hKey, PHKEY out);
LONG closeKey(HKEY hKey);
LONG deleteKey(HKEY hKey, const WCHAR* sub);
LONG deleteTree(HKEY hKey, const WCHAR* sub);
LONG getValue(HKEY hKey, std::u16string_view name, DWORD& type, Bytes& data);
LONG setValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
LONG deleteValue(HKEY hKey, std::u16string_view name);
}  // namespace engine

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
struct Entry {
  std::u16string name;
  Bytes cls;
  std::int64_t mtime = 0;
  DWORD type = 0;
  Bytes data;
};
LONG enumKey(HKEY hKey, DWORD index, Entry& e);
LONG enumValue(HKEY hKey, DWORD index, Entry& e);
struct Info {
  Bytes cls;
  DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0, sdLen = 0;
  std::int64_t mtime = 0;
};
LONG queryInfo(HKEY hKey, Info& info);
LONG notify(HKEY hKey, BOOL subtree, DWORD filter, HANDLE event, BOOL async);
LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD size);

namespace engine {
LONG enumKey(HKEY hKey, DWORD index, Entry& e);
LONG enumValue(HKEY hKey, DWORD index, Entry& e);
LONG queryInfo(HKEY hKey, Info& info);
// Sets the event named by `token` at the next change that `filter` covers.
LONG watch(HKEY hKey, bool subtree, DWORD filter, const std::string& token);
LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, const Bytes& selfRelative);
LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, Bytes& selfRelative);
}  // namespace engine

FILETIME toFiletime(std::int64_t micros);

}  // namespace qv::adv
