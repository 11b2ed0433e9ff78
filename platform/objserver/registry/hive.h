// The registry's hives: SQLite databases kept by the object server, and
// the registry calls over them made for the server's callers.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv/registry_security.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_IO_PENDING
#define ERROR_IO_PENDING 997L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

namespace qv::hive {

// The engine checks its callers with the registry's access code.
using namespace qv::adv;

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
  // Keys each user made in this hive (in a user's hive: every key, under
  // kAllUsers), counted when first needed; and the changes to them of the
  // write under way, kept once it commits.
  static constexpr std::uint32_t kAllUsers = 0xFFFFFFFFu;
  std::unordered_map<std::uint32_t, std::int64_t> keyCounts;
  std::unordered_map<std::uint32_t, std::int64_t> keyDelta;
  bool userHive() const { return user_; }
  // Places known in the listings of keys' subkeys and values, so that the
  // next index of a listing costs a seek, not a walk from its first entry:
  // a mark says that `index` entries of the listing sort before `fold`.
  // Marks every few hundred entries stay; the places last answered come
  // and go. Kept in step with each committed write; what a write that is
  // undone would have changed is never applied.
  struct Mark {
    std::uint32_t index = 0;
    Bytes fold;
    bool recent = false;
    std::uint64_t used = 0;
  };
  struct Listing {
    std::vector<Mark> marks;  // in index order
    std::uint64_t used = 0;
    std::size_t bytes = 0;
  };
  std::unordered_map<sqlite3_int64, Listing> listings;  // by key id * 2, + 1 for values
  std::size_t listingBytes = 0;
  std::uint64_t listingClock = 0;
  // The write under way's changes to listings: an entry of `fold` added
  // (+1) or removed (-1), or the listing dropped (0).
  struct ListingChange {
    sqlite3_int64 listing;
    Bytes fold;
    int delta;
  };
  std::vector<ListingChange> listingChanges;
  std::uint64_t keysMade = 0;  // keys made in it while it is open
  // Room kept in the hives' folder for deletes when the disk is full.
  void keepReserve();
  bool releaseReserve();
  // Whether the hive's disk has little room left.
  bool spaceShort() const;
  std::uint64_t freeBytes() const;
  // The hive's file and log on the disk.
  std::uint64_t bytesUsed() const;
  // What the hive holds: its pages in use, free pages and the log left out.
  std::uint64_t bytesStored();
  // Whether a write of about `bytes` may go in: within the caller's quota
  // for its hive, and with room for it on the disk.
  LONG roomFor(std::uint64_t bytes, const CallContext* ctx);
  // Gives the pages of deleted data back to the disk: the free pages at the
  // file's end and the write-ahead log. Uses the reserve's room for it.
  void giveBackSpace();
  // Copies the log into the database (an SQLITE_CHECKPOINT_ mode).
  void checkpoint(int mode);
  // Whether the log holds pages not yet copied into the database.
  bool logBehind() const { return backlog_ > 0; }
  // Set while a write commits whose copying into the database is to be a
  // part of work of its own.
  bool holdCheckpoint = false;
  // Gives free pages back for about `budget`, and cuts the log back,
  // without the reserve; true while more than are worth keeping remain.
  bool trimFree(std::chrono::steady_clock::duration budget);

 private:
  LONG createFile();
  int setUp(bool& oldValues);
  std::int64_t freePages();
  // Moves the values of a hive made before out of their index, when the
  // disk has room for it beside the reserve.
  void convertValues();
  // Gives free pages back in batches the disk has room for in the log.
  void vacuumFree(std::int64_t pages);
  std::string folder() const;  // the hives' folder
  std::string reservePath() const;
  static int walHook(void* self, sqlite3* db, const char* name, int pages);

  std::string file_;
  bool user_;
  std::string boot_;
  sqlite3* db_ = nullptr;
  pid_t pid_;
  std::int64_t pageBytes_ = 4096;
  std::int64_t backlog_ = 0;  // pages of the log not known to be copied in
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

LONG sqliteError(int rc);
// The setting whose limit refused the last call on this thread with
// ERROR_NOT_ENOUGH_QUOTA, or null.
const char* limitMet();
void setLimitMet(const char* setting);
// Which of a call context's hives (CallContext::hive) a predefined root
// is kept in; -1 for any other key.
int hiveSlot(HKEY root);
// The hive of a predefined root for the caller of the call context (shared
// by all handles of this process).
LONG hiveFor(HKEY root, std::shared_ptr<Hive>& out);

// Sets the event a watch names; the object server installs its own.
using SignalHook = void (*)(const std::string& token);
void setSignalHook(SignalHook hook);

// Told once when a hive file is found damaged, and not again until it has
// been opened sound since; the object server installs its own.
using DamageHook = void (*)(const std::string& file);
void setDamageHook(DamageHook hook);
// Takes note that `file` was found damaged, or sound.
void markDamaged(const std::string& file);
void markSound(const std::string& file);

// The registry over the hive databases, as the object server runs it.
// Handles are this process's own; paths and names are checked here.
LONG openKey(HKEY hKey, const WCHAR* sub, REGSAM sam, PHKEY out);
LONG createKey(HKEY hKey, const WCHAR* sub, const WCHAR* cls, DWORD options, REGSAM sam, const Bytes* sd, PHKEY out,
               LPDWORD disposition);
LONG duplicateKey(HKEY hKey, PHKEY out);
LONG closeKey(HKEY hKey);
LONG deleteKey(HKEY hKey, const WCHAR* sub);
LONG deleteTree(HKEY hKey, const WCHAR* sub);
// A tree delete done a few milliseconds at a time: while either gives
// ERROR_IO_PENDING, continueDeleteTree does the next part.
struct TreeDelete;
using TreeWork = std::shared_ptr<TreeDelete>;
// The memory a tree delete under way holds.
std::size_t heldBytes(const TreeWork& work);
LONG startDeleteTree(HKEY hKey, const WCHAR* sub, TreeWork& work);
LONG continueDeleteTree(TreeWork& work);
// A key's delete: a key of many values goes from sight at once and its
// values a part at a time after, as a tree delete's do.
LONG startDeleteKey(HKEY hKey, const WCHAR* sub, TreeWork& work);
LONG getValue(HKEY hKey, std::u16string_view name, DWORD& type, Bytes& data);
LONG setValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
// A value's write a part at a time, as the server does it: a large value
// has the log copied into the database first, as a part of its own
// (ERROR_IO_PENDING: asked `again`, it is written), and leaves its own
// copying to the next.
LONG setValuePart(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size, bool again);
LONG deleteValue(HKEY hKey, std::u16string_view name);
// A value's delete; the pages it freed go back to the disk a part at a time.
LONG startDeleteValue(HKEY hKey, std::u16string_view name, TreeWork& work);
LONG enumKey(HKEY hKey, DWORD index, Entry& e);
LONG enumValue(HKEY hKey, DWORD index, Entry& e);
// The same, giving ERROR_IO_PENDING once `budget` is spent on walking to
// the index; asked again, they go on from where they got.
LONG enumKeyPart(HKEY hKey, DWORD index, Entry& e, std::chrono::microseconds budget);
LONG enumValuePart(HKEY hKey, DWORD index, Entry& e, std::chrono::microseconds budget);
LONG queryInfo(HKEY hKey, Info& info);
// Sets the event named by `token` at the next change that `filter` covers.
LONG watch(HKEY hKey, bool subtree, DWORD filter, const std::string& token);
LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, const Bytes& selfRelative);
LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, Bytes& selfRelative);

}  // namespace qv::hive
