// Hive databases: their schema and the per-process connection cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hive.h"
#include "qv/kobject.h"
#include "qv/objproto.h"
#include "qv/private_files.h"
#include "qv/registry.h"
#include "qv/settings.h"

namespace qv::hive {
namespace {

// A key's uid is the user who made it, counted against that user's keys.
// Values are rows of their own, found through a separate index: in a table
// keyed by (key, fold) itself every seek that passes a large value's row
// reads the whole value, so one value of a megabyte made each lookup of any
// other value read a megabyte.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " boot TEXT, sd BLOB, class BLOB, mtime INTEGER NOT NULL DEFAULT 0, uid INTEGER, payer INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " uid INTEGER);";
const char* kValsIndex = "CREATE UNIQUE INDEX IF NOT EXISTS vals_key ON vals(key, fold)";
// Hives made before kept each value inside the index itself: their values
// are moved into the table above once, in a transaction of their own.
const char* kValsMove =
    "ALTER TABLE vals RENAME TO vals_old;"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " uid INTEGER);"
    "INSERT INTO vals(key, fold, name, type, data, uid) SELECT key, fold, name, type, data, uid FROM vals_old;"
    "DROP TABLE vals_old;"
    "CREATE UNIQUE INDEX vals_key ON vals(key, fold);";

// Each key's count of subkeys and of values, and the longest name, class
// and data among them, kept by triggers in the transaction of every write,
// so that no call counts a key's rows. The longest stay until the last
// entry goes: an upper bound, as sizes of buffers need.
const char* kCounts =
    "CREATE TABLE counts(key INTEGER PRIMARY KEY, subkeys INTEGER NOT NULL DEFAULT 0,"
    " subkeyName INTEGER NOT NULL DEFAULT 0, subkeyClass INTEGER NOT NULL DEFAULT 0, vals INTEGER NOT NULL DEFAULT 0,"
    " valName INTEGER NOT NULL DEFAULT 0, valData INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO counts(key, subkeys, subkeyName, subkeyClass)"
    " SELECT parent, count(*), max(length(name)), ifnull(max(length(class)), 0) FROM keys WHERE parent > 0"
    " GROUP BY parent;"
    "INSERT INTO counts(key, vals, valName, valData)"
    " SELECT key, count(*), max(length(name)), max(length(data)) FROM vals WHERE true GROUP BY key"
    " ON CONFLICT(key) DO UPDATE SET vals = excluded.vals, valName = excluded.valName, valData = excluded.valData;";
const char* kCountTriggers =
    "CREATE TRIGGER IF NOT EXISTS counts_key_made AFTER INSERT ON keys WHEN new.parent > 0 BEGIN"
    " INSERT INTO counts(key, subkeys, subkeyName, subkeyClass)"
    " VALUES(new.parent, 1, length(new.name), ifnull(length(new.class), 0))"
    " ON CONFLICT(key) DO UPDATE SET subkeys = subkeys + 1, subkeyName = max(subkeyName, excluded.subkeyName),"
    " subkeyClass = max(subkeyClass, excluded.subkeyClass); END;"
    "CREATE TRIGGER IF NOT EXISTS counts_key_gone AFTER DELETE ON keys BEGIN"
    " UPDATE counts SET subkeys = subkeys - 1, subkeyName = iif(subkeys > 1, subkeyName, 0),"
    " subkeyClass = iif(subkeys > 1, subkeyClass, 0) WHERE key = old.parent;"
    " DELETE FROM counts WHERE key = old.id; END;"
    // A key whose delete is under way leaves its parent's count at once.
    "CREATE TRIGGER IF NOT EXISTS counts_key_moved AFTER UPDATE OF parent ON keys BEGIN"
    " UPDATE counts SET subkeys = subkeys - 1, subkeyName = iif(subkeys > 1, subkeyName, 0),"
    " subkeyClass = iif(subkeys > 1, subkeyClass, 0) WHERE key = old.parent; END;"
    "CREATE TRIGGER IF NOT EXISTS counts_val_made AFTER INSERT ON vals BEGIN"
    " INSERT INTO counts(key, vals, valName, valData) VALUES(new.key, 1, length(new.name), length(new.data))"
    " ON CONFLICT(key) DO UPDATE SET vals = vals + 1, valName = max(valName, excluded.valName),"
    " valData = max(valData, excluded.valData); END;"
    // Without a look at the old row, whose data SQLite would read whole for
    // it: an overwritten megabyte is not read first.
    "DROP TRIGGER IF EXISTS counts_val_grown;"
    "CREATE TRIGGER IF NOT EXISTS counts_val_set AFTER UPDATE OF data ON vals BEGIN"
    " UPDATE counts SET valData = max(valData, length(new.data)) WHERE key = new.key; END;"
    "CREATE TRIGGER IF NOT EXISTS counts_val_gone AFTER DELETE ON vals BEGIN"
    " UPDATE counts SET vals = vals - 1, valName = iif(vals > 1, valName, 0), valData = iif(vals > 1, valData, 0)"
    " WHERE key = old.key; END;";

// In the machine's shared hives, the bytes each user stored there: a key's
// row is charged to its payer (its maker, or whoever last set its access
// list), a value's to whoever last wrote it. Rows of earlier layouts have
// neither and count for nobody. Kept by triggers in the transaction of
// every write, in plain SQL, so that the file stays an ordinary database.
// A row costs what it takes of the file: its share of a leaf page, its
// overflow pages, and its entry in the index that finds it; reckoned from
// the lengths of its fields, so that a value's data is never read for it.
const char* kUsage = "CREATE TABLE IF NOT EXISTS usage(uid INTEGER PRIMARY KEY, bytes INTEGER NOT NULL DEFAULT 0);";

// The bytes SQLite writes a size or rowid `n` in.
std::string varintSql(const std::string& n) {
  return "(CASE WHEN " + n + " < 128 THEN 1 WHEN " + n + " < 16384 THEN 2 WHEN " + n + " < 2097152 THEN 3 ELSE 4 END)";
}

// A number of a record: its type's byte and its own bytes.
std::string numberSql(const std::string& x) {
  const std::string a = "abs(" + x + ")";
  return "(1 + CASE WHEN " + x + " IS NULL OR " + x + " IN (0, 1) THEN 0 WHEN " + a + " < 128 THEN 1 WHEN " + a +
         " < 32768 THEN 2 WHEN " + a + " < 8388608 THEN 3 WHEN " + a + " < 2147483648 THEN 4 WHEN " + a +
         " < 140737488355328 THEN 6 ELSE 8 END)";
}

// A blob or text of a record: its type's bytes and its own; NULL, a byte.
std::string lengthSql(const std::string& x) {
  const std::string n = "length(" + x + ")";
  return "ifnull(" + varintSql(n + " * 2 + 13") + " + " + n + ", 1)";
}

// What a record of these fields costs a b-tree of `page`-byte pages: in a
// table (`rowid` its id) or an index. SQLite keeps a record on its leaf up
// to maxLocal bytes, and past that about minLocal there and the rest on
// overflow pages of its own. A leaf holds as many cells (the record's size,
// the rowid, what stays on the leaf, the link to the first overflow page,
// and the cell's place in the page's array) as fit: rows come in the order
// of their ids and fill their leaves; an index's entries come in any order,
// which leaves its pages about four fifths full.
std::string rowBytesSql(std::int64_t page, const char* rowid, const std::vector<std::string>& numbers,
                        const std::vector<std::string>& lengths) {
  const bool index = rowid == nullptr;
  const std::string P = std::to_string(page), S = std::to_string(page - 4),
                    X = std::to_string(index ? (page - 12) * 64 / 255 - 23 : page - 35),
                    M = std::to_string((page - 12) * 32 / 255 - 23),
                    room = std::to_string(index ? (page - 8) * 4 / 5 : page - 8);
  std::string record = "1";
  for (const std::string& x : numbers) record += " + " + numberSql(x);
  for (const std::string& x : lengths) record += " + " + lengthSql(x);
  const std::string spill = "(" + M + " + (r - " + M + ") % " + S + ")";
  return "(SELECT (" + P + " + pp - 1) / pp + ov * " + P + " AS file_bytes FROM (SELECT max(1, " + room + " / (2 + " +
         varintSql("r") + (index ? "" : " + " + varintSql("id")) +
         " + loc + iif(ov > 0, 4, 0))) AS pp, ov FROM (SELECT r, id, loc, iif(r <= " + X + ", 0, (r - loc + " + S +
         " - 1) / " + S + ") AS ov FROM (SELECT r, id, iif(r <= " + X + ", r, iif(" + spill + " <= " + X + ", " +
         spill + ", " + M + ")) AS loc FROM (SELECT " + record + " AS r, " + (index ? "0" : rowid) + " AS id)))))";
}

std::string keyBytesSql(std::int64_t page, const std::string& r) {
  const std::string id = r + ".id";
  return "(" +
         rowBytesSql(page, id.c_str(), {"NULL", r + ".parent", r + ".mtime", r + ".uid", r + ".payer"},
                     {r + ".name", r + ".fold", r + ".boot", r + ".sd", r + ".class"}) +
         " + " + rowBytesSql(page, nullptr, {r + ".parent", id}, {r + ".fold"}) + ")";
}

// Values kept inside their index (a hive made before) have no rowid: a
// typical one stands for it.
std::string valueBytesSql(std::int64_t page, const std::string& r, bool rowids) {
  const std::string id = rowids ? r + ".rowid" : "100000";
  return "(" +
         rowBytesSql(page, id.c_str(), {r + ".key", r + ".type", r + ".uid"}, {r + ".fold", r + ".name", r + ".data"}) +
         " + " + rowBytesSql(page, nullptr, {r + ".key", id}, {r + ".fold"}) + ")";
}

std::string chargeSql(const std::string& who, const std::string& bytes) {
  return " INSERT INTO usage(uid, bytes) SELECT " + who + ", " + bytes + " WHERE " + who +
         " IS NOT NULL ON CONFLICT(uid) DO UPDATE SET bytes = bytes + excluded.bytes;";
}

std::string usageTriggers(std::int64_t page, bool rowids) {
  const std::string keyNew = keyBytesSql(page, "new"), keyOld = keyBytesSql(page, "old"),
                    valNew = valueBytesSql(page, "new", rowids), valOld = valueBytesSql(page, "old", rowids);
  return "CREATE TRIGGER IF NOT EXISTS usage_key_made AFTER INSERT ON keys BEGIN" + chargeSql("new.payer", keyNew) +
         " END;"
         "CREATE TRIGGER IF NOT EXISTS usage_key_gone AFTER DELETE ON keys BEGIN" +
         chargeSql("old.payer", "-" + keyOld) +
         " END;"
         "CREATE TRIGGER IF NOT EXISTS usage_key_changed AFTER UPDATE OF sd, class, payer ON keys BEGIN" +
         chargeSql("old.payer", "-" + keyOld) + chargeSql("new.payer", keyNew) +
         " END;"
         "CREATE TRIGGER IF NOT EXISTS usage_val_made AFTER INSERT ON vals BEGIN" +
         chargeSql("new.uid", valNew) +
         " END;"
         "CREATE TRIGGER IF NOT EXISTS usage_val_gone AFTER DELETE ON vals BEGIN" +
         chargeSql("old.uid", "-" + valOld) +
         " END;"
         "CREATE TRIGGER IF NOT EXISTS usage_val_changed AFTER UPDATE OF data, uid ON vals BEGIN" +
         chargeSql("old.uid", "-" + valOld) + chargeSql("new.uid", valNew) + " END;";
}

// Hives charged by an earlier reckoning are charged again from their rows,
// under the triggers above.
std::string usageRecount(std::int64_t page, bool rowids) {
  return "DROP TRIGGER IF EXISTS usage_key_made; DROP TRIGGER IF EXISTS usage_key_gone;"
         " DROP TRIGGER IF EXISTS usage_key_changed; DROP TRIGGER IF EXISTS usage_val_made;"
         " DROP TRIGGER IF EXISTS usage_val_gone; DROP TRIGGER IF EXISTS usage_val_changed;"
         " DELETE FROM usage;"
         " INSERT INTO usage(uid, bytes) SELECT uid, sum(bytes) FROM (SELECT payer AS uid, " +
         keyBytesSql(page, "keys") + " AS bytes FROM keys WHERE payer IS NOT NULL UNION ALL SELECT uid, " +
         valueBytesSql(page, "vals", rowids) + " FROM vals WHERE uid IS NOT NULL) GROUP BY uid;";
}

// Whether the hive's triggers charge by the reckoning above.
bool chargesByFileBytes(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool current = false;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'usage_val_made'", -1,
                         &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    current = sql && std::strstr(sql, "file_bytes");
  }
  sqlite3_finalize(st);
  return current;
}

// Watches name events of the server that stored them: none outlives it,
// so each opening starts with none. Found by key (a write), by owner and
// event (a watch set again, a handle closed), by user (the quota) and by
// process (an ended one's).
const char* kWatchSchema =
    "DROP TABLE IF EXISTS watches;"
    "CREATE TABLE watches("
    " id INTEGER PRIMARY KEY, key INTEGER NOT NULL, subtree INTEGER NOT NULL, filter INTEGER NOT NULL,"
    " token TEXT NOT NULL, owner TEXT NOT NULL, pid INTEGER NOT NULL, start INTEGER NOT NULL, uid INTEGER NOT NULL);"
    "CREATE INDEX watches_key ON watches(key);"
    "CREATE INDEX watches_owner ON watches(owner, token);"
    "CREATE INDEX watches_uid ON watches(uid);"
    "CREATE INDEX watches_process ON watches(pid, start);";

bool makeDirs(const std::string& dir, mode_t mode) { return qv::files::makePrivateDirs(dir, mode); }

// The first bytes of every database file.
constexpr char kSignature[] = "SQLite format 3";  // and its NUL
constexpr std::size_t kHeaderBytes = 100;

// Whether another process holds SQLite's locks on the file.
bool lockedElsewhere(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;  // SQLite's lock bytes
  lock.l_len = 512;
  return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The number a pragma answers; `fallback` when it cannot be read.
std::int64_t pragmaInt(sqlite3* db, const char* sql, std::int64_t fallback) {
  sqlite3_stmt* st = nullptr;
  std::int64_t n = fallback;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

bool hasTable(sqlite3* db, const char* table) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, column, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

// Whether the hive keeps its values inside their index (made before).
bool valuesInIndex(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  bool inIndex = false;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vals'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    inIndex = sql && std::strstr(sql, "WITHOUT ROWID");
  }
  sqlite3_finalize(st);
  return inIndex;
}

// How long a hive held by another process is waited for.
constexpr unsigned kHeldWaitMs = 2000;

struct Cache {
  std::mutex mu;
  pid_t pid = 0;
  std::map<std::string, std::shared_ptr<Hive>> hives;
  // Hives found in use by another process, and until when calls are told
  // so at once instead of waiting for the file again.
  std::map<std::string, std::chrono::steady_clock::time_point> inUse;
  // Connections inherited through fork: kept, never closed or used here.
  std::vector<std::shared_ptr<Hive>> inherited;
};
Cache& cache() {
  static Cache* c = new Cache;  // kept for the life of the process
  return *c;
}

}  // namespace

namespace {
std::atomic<pid_t> cachedPid{0};
void forgetPid() { cachedPid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t currentPid() {
  pid_t p = cachedPid.load(std::memory_order_relaxed);
  if (p) return p;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forgetPid); });
  p = ::getpid();
  cachedPid.store(p, std::memory_order_relaxed);
  return p;
}

namespace {
thread_local const char* gLimitMet = nullptr;
}  // namespace

const char* limitMet() { return gLimitMet; }
void setLimitMet(const char* setting) { gLimitMet = setting; }

LONG sqliteError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

Hive::Hive(std::string file, bool userHive, std::string boot)
    : file_(std::move(file)), user_(userHive), boot_(std::move(boot)), pid_(currentPid()) {}

Hive::~Hive() {
  // A child of fork must not close its parent's connection.
  if (!ownedHere()) return;
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

sqlite3_stmt* Hive::stmt(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
  stmts_.emplace(sql, st);
  return st;
}

LONG Hive::open() {
  std::string dir = file_.substr(0, file_.rfind('/'));
  // Only the server reads the hives: a descriptor stored where others can
  // read or write it would protect nothing.
  if (!dir.empty() && !makeDirs(dir, 0700)) return ERROR_CANTOPEN;
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077)) ::chmod(dir.c_str(), 0700);
  }
  int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (LONG err = createFile()) return err;
    fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return ERROR_CANTOPEN;
  // A file that is there is a hive or damaged, whatever its size: never
  // made anew, which would lose what it held. One that another process is
  // making is a file in use.
  const auto giveUpOn = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeldWaitMs);
  bool isDatabase = false, held = false;
  for (;;) {
    char head[kHeaderBytes];
    isDatabase = ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
                 std::memcmp(head, kSignature, sizeof kSignature) == 0;
    held = !isDatabase && lockedElsewhere(fd);
    if (!held || std::chrono::steady_clock::now() >= giveUpOn) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SQLite gives its journal files the mode of the database file.
  if (isDatabase) ::fchmod(fd, 0600);
  ::close(fd);
  if (held) return ERROR_SHARING_VIOLATION;
  if (!isDatabase) return ERROR_REGISTRY_CORRUPT;
  // The room once kept beside each hive is now one reserve for the folder:
  // given back first, for the opening's own writes on a full disk.
  ::unlink((file_ + ".reserve").c_str());
  int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return sqliteError(rc);
  // Only the server opens the hives, and it keeps them locked while it
  // runs: no one changes one under it, and no call pays for taking and
  // giving back the file locks. Set before WAL is, the WAL index stays in
  // the server's memory.
  sqlite3_busy_timeout(db_, int(kHeldWaitMs));
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  // A server that is just ending may hold the file a moment longer; one
  // that keeps it, or anyone else, makes the hive a file in use.
  const auto busy = [](int code) { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeldWaitMs);
  for (;;) {
    rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (!busy(rc) || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (busy(rc)) return ERROR_SHARING_VIOLATION;
  if (rc != SQLITE_OK) return sqliteError(rc);
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // A log that grew for one large write is cut back once it is copied in,
  // rather than kept at its largest.
  sqlite3_exec(db_, "PRAGMA journal_size_limit=1048576", nullptr, nullptr, nullptr);
  // Zeroing every page a delete frees would make it log as much as it
  // frees, which a full disk has no room for. What is deleted is still
  // cleared from the pages that stay in use, and free pages go back to
  // the disk; only the server reads the file.
  sqlite3_exec(db_, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
  pageBytes_ = pragmaInt(db_, "PRAGMA page_size", pageBytes_);
  sqlite3_wal_hook(db_, &Hive::walHook, this);
  bool oldValues = false;
  // Opening writes a little (the watches start empty): on a full disk the
  // reserve makes room for it, so that a hive can always be read.
  rc = setUp(oldValues);
  if ((rc & 0xFF) == SQLITE_FULL && releaseReserve()) {
    rc = setUp(oldValues);
    checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  }
  if (busy(rc)) return ERROR_SHARING_VIOLATION;
  if (rc != SQLITE_OK) return sqliteError(rc);
  if (oldValues) convertValues();
  keepReserve();
  return ERROR_SUCCESS;
}

// The opening's one transaction: the schema, the root key, and volatile
// keys of another boot dropped. Rolled back whole when any of it fails.
int Hive::setUp(bool& oldValues) {
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kWatchSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !hasColumn(db_, "keys", "uid"))
    rc = sqlite3_exec(db_, "ALTER TABLE keys ADD COLUMN uid INTEGER", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !hasColumn(db_, "keys", "payer"))
    rc = sqlite3_exec(db_, "ALTER TABLE keys ADD COLUMN payer INTEGER", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !hasColumn(db_, "vals", "uid"))
    rc = sqlite3_exec(db_, "ALTER TABLE vals ADD COLUMN uid INTEGER", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !hasTable(db_, "counts")) rc = sqlite3_exec(db_, kCounts, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kCountTriggers, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !user_) rc = sqlite3_exec(db_, kUsage, nullptr, nullptr, nullptr);
  const bool rowids = !valuesInIndex(db_);
  if (rc == SQLITE_OK && !user_ && !chargesByFileBytes(db_))
    rc = sqlite3_exec(db_, usageRecount(pageBytes_, rowids).c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && !user_)
    rc = sqlite3_exec(db_, usageTriggers(pageBytes_, rowids).c_str(), nullptr, nullptr, nullptr);
  oldValues = rc == SQLITE_OK && valuesInIndex(db_);
  if (rc == SQLITE_OK && !oldValues) rc = sqlite3_exec(db_, kValsIndex, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_,
                            "INSERT OR IGNORE INTO keys(id, parent, name, fold, boot, sd, mtime)"
                            " VALUES(1, NULL, x'', x'', NULL, ?1, ?2)",
                            -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      // The machine's hives belong to the server, whoever's call made them.
      ContextScope self(user_ ? callContext() : nullptr);
      Bytes sd = rootDescriptor(user_);
      sqlite3_bind_blob(st, 1, sd.data(), int(sd.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1));
      rc = sqlite3_step(st);
      sqlite3_finalize(st);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
  }
  // Volatile keys of another boot are gone, with everything below them.
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_,
                            "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot <> ?1"
                            " UNION SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
                            " SELECT id FROM sub",
                            -1, &st, nullptr);
    std::vector<sqlite3_int64> ids;
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, boot_.c_str(), -1, SQLITE_TRANSIENT);
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    for (const char* sql :
         {"DELETE FROM vals WHERE key = ?1", "DELETE FROM watches WHERE key = ?1", "DELETE FROM keys WHERE id = ?1"}) {
      if (rc != SQLITE_OK || ids.empty()) break;
      rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
      if (rc != SQLITE_OK) break;
      for (sqlite3_int64 id : ids) {
        sqlite3_bind_int64(st, 1, id);
        rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) break;
        rc = SQLITE_OK;
      }
      sqlite3_finalize(st);
    }
  }
  // Keys whose delete was under way when the server stopped.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db_,
                      "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE parent < 0);"
                      "DELETE FROM keys WHERE parent < 0;",
                      nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

namespace {
// Room kept in the hives' folder for deletes on a full disk: enough for
// the log to be copied into its database when it holds the largest value
// the server takes, so that a delete of it can always be written.
constexpr off_t kReserveBytes = off_t(qv::proto::kMaxFrame) + (256 << 10);
// Less free room than this on the hive's disk is short.
constexpr off_t kShortBytes = 4 * kReserveBytes;
// The log is copied into the database once it holds this much, so that it
// never holds more than the reserve can make room for.
constexpr std::int64_t kLogBytes = 1 << 20;
constexpr int kShortCheckpointPages = 16;
// What a user other than root must leave free: room for root to write the
// largest value, in its log and in its database.
constexpr std::uint64_t kRootRoomBytes = 2ull * qv::proto::kMaxFrame;
// A write this large is checked against the disk's room before it starts.
constexpr std::uint64_t kLargeWrite = 64 << 10;
// Free pages kept in the file for the next writes rather than given back.
constexpr std::int64_t kFreeKeptPages = 256;
// Pages moved in one step of giving free pages back: the log holds no more
// than these at once.
constexpr std::int64_t kVacuumBatch = 16384;
// Pages given back in one transaction of a trim.
constexpr std::int64_t kTrimBatch = 64;

std::uint64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512u : 0;
}
}  // namespace

// Makes the database under another name and puts it in place whole, so
// that a hive file is never seen half made.
LONG Hive::createFile() {
  const std::string temp = file_ + ".new-" + std::to_string(currentPid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_CANTOPEN;
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A write logs the page of its value and the page of its key: at 1 KiB a
  // page that is a quarter of what 4 KiB pages copy into the log and sync,
  // which halves a write's time. Free pages can be given back to the disk
  // later (a full disk is cleared through the store). Both are set before
  // the first table.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  if (rc == SQLITE_OK && ::link(temp.c_str(), file_.c_str()) != 0 && errno != EEXIST) rc = SQLITE_CANTOPEN;
  ::unlink(temp.c_str());
  return sqliteError(rc);
}

std::string Hive::folder() const {
  const std::size_t slash = file_.rfind('/');
  return slash == std::string::npos ? std::string(".") : file_.substr(0, slash);
}

std::string Hive::reservePath() const { return folder() + "/.reserve"; }

void Hive::keepReserve() {
  const std::string path = reservePath();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kReserveBytes) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());  // no room yet: try again after the next delete
}

bool Hive::releaseReserve() { return ::unlink(reservePath().c_str()) == 0; }

std::uint64_t Hive::freeBytes() const {
  struct statvfs fs {};
  return ::statvfs(folder().c_str(), &fs) == 0 ? std::uint64_t(fs.f_bavail) * fs.f_frsize : ~std::uint64_t(0);
}

bool Hive::spaceShort() const { return freeBytes() < std::uint64_t(kShortBytes); }

std::uint64_t Hive::bytesUsed() const { return fileBytes(file_) + fileBytes(file_ + "-wal"); }

namespace {
std::int64_t cachedPragma(Hive& h, const char* sql) {
  sqlite3_stmt* st = h.stmt(sql);
  std::int64_t n = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  if (st) sqlite3_reset(st);
  return n;
}
}  // namespace

std::int64_t Hive::freePages() { return cachedPragma(*this, "PRAGMA freelist_count"); }

std::uint64_t Hive::bytesStored() {
  const std::int64_t pages = cachedPragma(*this, "PRAGMA page_count") - freePages();
  return pages > 0 ? std::uint64_t(pages) * std::uint64_t(pageBytes_) : 0;
}

LONG Hive::roomFor(std::uint64_t bytes, const CallContext* ctx) {
  const bool limited = ctx && !ctx->root && ctx->hiveBytesLimit;
  // What the user's data takes counts; pages a delete freed and the log,
  // which is cut back as it goes, do not.
  if (limited && user_ && bytesStored() + bytes > ctx->hiveBytesLimit) {
    setLimitMet("kernel.max_hive_bytes_per_user");
    return ERROR_NOT_ENOUGH_QUOTA;
  }
  if (!limited && bytes < kLargeWrite) return ERROR_SUCCESS;
  // A large value goes into an empty log, and only when the disk has room
  // for it in the log and again in the database: a log that cannot be
  // copied back would hold the disk's last room for good.
  if (bytes >= kLargeWrite) checkpoint(SQLITE_CHECKPOINT_PASSIVE);
  const std::uint64_t need = 2 * bytes + (limited ? kRootRoomBytes : 0);
  return freeBytes() < need ? ERROR_DISK_FULL : ERROR_SUCCESS;
}

// As many pages at a time as the log has room for, each batch copied into
// the database and the log cut back before the next: moving a large
// value's pages on a full disk never needs more room than one batch.
void Hive::vacuumFree(std::int64_t pages) {
  for (std::int64_t before = freePages(); before > 0 && pages > 0;) {
    const std::int64_t room = std::max<std::int64_t>(64, std::int64_t(freeBytes() / 2) / pageBytes_);
    const std::int64_t batch = std::min({pages, room, kVacuumBatch});
    sqlite3_exec(db_, ("PRAGMA incremental_vacuum(" + std::to_string(batch) + ")").c_str(), nullptr, nullptr, nullptr);
    checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
    pages -= batch;
    const std::int64_t after = freePages();
    if (after >= before) break;
    before = after;
  }
}

void Hive::giveBackSpace() {
  std::lock_guard<std::recursive_mutex> lock(mu);
  releaseReserve();
  vacuumFree(std::numeric_limits<std::int64_t>::max());
  checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
}

bool Hive::trimFree(std::chrono::steady_clock::duration budget) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  // A few pages a transaction, each a commit without a sync, until the
  // time is up; the log is copied in as it fills.
  const auto until = std::chrono::steady_clock::now() + budget;
  bool gaveBack = false;
  for (std::int64_t free = freePages(); free > kFreeKeptPages;) {
    const std::int64_t batch = std::min<std::int64_t>(kTrimBatch, free - kFreeKeptPages);
    if (sqlite3_exec(db_, ("PRAGMA incremental_vacuum(" + std::to_string(batch) + ")").c_str(), nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      break;
    const std::int64_t after = freePages();
    if (after >= free) break;
    free = after;
    gaveBack = true;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // The file is cut short only when the log is copied into it.
  const bool more = freePages() > kFreeKeptPages;
  if ((gaveBack && !more) || fileBytes(file_ + "-wal") > std::uint64_t(kLogBytes))
    checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  return more;
}

void Hive::convertValues() {
  // The copy goes into the log, then into the file beside the old table,
  // before the old table's pages can be given back: about twice the hive's
  // size at the peak. Without that room beside the reserve and root's room
  // the hive keeps its old table, which answers the same, and tries again
  // at its next opening.
  keepReserve();
  const std::uint64_t need = 2 * (fileBytes(file_) + fileBytes(file_ + "-wal")) + kRootRoomBytes;
  if (freeBytes() >= need && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    // The triggers on the old table go with it.
    if (sqlite3_exec(db_, kValsMove, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, kCountTriggers, nullptr, nullptr, nullptr) != SQLITE_OK ||
        // Charged again by rows that now have their ids.
        (!user_ &&
         (sqlite3_exec(db_, usageRecount(pageBytes_, true).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
          sqlite3_exec(db_, usageTriggers(pageBytes_, true).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)) ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
      vacuumFree(std::numeric_limits<std::int64_t>::max());
    }
  }
  // Whatever the log took, done or undone, goes back to the disk.
  checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  keepReserve();
}

// A write that holds its copying leaves it to the next part of the server's
// work, unless the disk runs short.
int Hive::walHook(void* self, sqlite3*, const char*, int pages) {
  auto* hive = static_cast<Hive*>(self);
  hive->backlog_ = pages;
  if (std::int64_t(pages) * hive->pageBytes_ >= kLogBytes && !hive->holdCheckpoint)
    hive->checkpoint(SQLITE_CHECKPOINT_PASSIVE);
  else if (pages >= kShortCheckpointPages && hive->spaceShort())
    hive->checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  return SQLITE_OK;
}

void Hive::checkpoint(int mode) {
  int log = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, mode, &log, &copied) == SQLITE_OK && copied >= log) backlog_ = 0;
}

namespace {

struct Damage {
  std::mutex mu;
  std::set<std::string> files;
  std::atomic<DamageHook> hook{nullptr};
};
Damage& damage() {
  static Damage* d = new Damage;
  return *d;
}

}  // namespace

void setDamageHook(DamageHook hook) { damage().hook.store(hook); }

void markDamaged(const std::string& file) {
  Damage& d = damage();
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    fresh = d.files.insert(file).second;
  }
  if (DamageHook hook = d.hook.load(); fresh && hook) hook(file);
}

void markSound(const std::string& file) {
  Damage& d = damage();
  std::lock_guard<std::mutex> lock(d.mu);
  d.files.erase(file);
}

int hiveSlot(HKEY root) {
  return root == HKEY_LOCAL_MACHINE ? 0 : root == HKEY_CURRENT_CONFIG ? 1 : root == HKEY_CURRENT_USER ? 2 : -1;
}

LONG hiveFor(HKEY root, std::shared_ptr<Hive>& out) {
  const CallContext* ctx = callContext();
  std::string file, boot;
  if (ctx) {
    const int slot = hiveSlot(root);
    if (slot >= 0) file = ctx->hive[slot];
    boot = ctx->boot;
  } else {
    file = qv::reg::hiveFile(root);
    boot = qv::reg::bootId();
  }
  if (file.empty()) return ERROR_INVALID_HANDLE;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.pid != currentPid()) {
    // After fork the parent's connections are unusable here; leave them be.
    for (auto& [f, h] : c.hives) c.inherited.push_back(std::move(h));
    c.hives.clear();
    c.pid = currentPid();
  }
  auto it = c.hives.find(file);
  // A new boot id stands for a restart: the hive is opened again, which
  // drops the volatile keys of the old one.
  if (it != c.hives.end() && it->second->boot() == boot) {
    out = it->second;
    return ERROR_SUCCESS;
  }
  if (it != c.hives.end()) c.hives.erase(it);
  const auto now = std::chrono::steady_clock::now();
  if (auto held = c.inUse.find(file); held != c.inUse.end()) {
    if (now < held->second) return ERROR_SHARING_VIOLATION;
    c.inUse.erase(held);
  }
  auto hive = std::make_shared<Hive>(file, root == HKEY_CURRENT_USER, boot);
  LONG err = hive->open();
  if (err == ERROR_SHARING_VIOLATION) c.inUse[file] = now + std::chrono::milliseconds(kHeldWaitMs);
  if (err == ERROR_REGISTRY_CORRUPT) markDamaged(file);
  if (err != ERROR_SUCCESS) return err;
  markSound(file);
  c.hives.emplace(file, hive);
  out = std::move(hive);
  return ERROR_SUCCESS;
}

}  // namespace qv::hive
