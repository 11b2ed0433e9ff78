// The registry calls over the hive databases: one transaction per call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "hive.h"
#include "qv/kobject.h"
#include "qv/objproto.h"
#include "qv/settings.h"
#include "win32/kernel32.h"

#ifndef ERROR_INVALID_OWNER
#define ERROR_INVALID_OWNER 1307L
#endif

namespace qv::hive {
namespace {

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;
constexpr std::size_t kMaxPath = 32767;
constexpr std::size_t kMaxDepth = 512;
constexpr DWORD kMaxData = qv::proto::kMaxValueData;
constexpr std::uint64_t kWatchSweepMs = 1000;
// Parents kept in memory per hive before they are forgotten all at once.
constexpr std::size_t kMaxCachedParents = 1 << 16;

struct KeyObj {
  HKEY root;
  std::shared_ptr<Hive> hive;
  sqlite3_int64 id;
  ACCESS_MASK access;
  std::string owner;  // names this handle's change watches
  std::atomic<int> watches{0};
};

struct Handles {
  std::mutex mu;
  std::unordered_map<HKEY, std::shared_ptr<KeyObj>> map;
  std::atomic<std::uint64_t> serial{0};
};
Handles& handles() {
  static Handles* h = new Handles;
  return *h;
}

// A handle as a call sees it: the key, the access granted, and the hive
// connection of this process.
struct Ref {
  std::shared_ptr<KeyObj> obj;  // null for a predefined root
  std::shared_ptr<Hive> hive;
  sqlite3_int64 id = 1;
  ACCESS_MASK access = KEY_ALL_ACCESS;
  HKEY root = nullptr;
};

struct Row;
LONG keyRow(Hive& h, sqlite3_int64 id, Row* row, Bytes* sd);

LONG resolve(HKEY k, Ref& r) {
  if (!k) return ERROR_INVALID_HANDLE;
  if (isPredefined(k)) {
    r.root = k;
    LONG err = hiveFor(k, r.hive);
    if (err == ERROR_SUCCESS && r.hive->broken) return ERROR_REGISTRY_CORRUPT;
    if (err != ERROR_SUCCESS) return err;
    // A root is a key like any other: its handle may do what the root's
    // descriptor lets the caller do.
    Bytes sd;
    {
      std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
      if (LONG e = keyRow(*r.hive, r.id, nullptr, &sd)) return e;
    }
    r.access = accessCheck(sd, MAXIMUM_ALLOWED, KEY_ALL_ACCESS).value_or(0);
    return ERROR_SUCCESS;
  }
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.map.find(k);
    if (it == h.map.end()) return ERROR_INVALID_HANDLE;
    r.obj = it->second;
  }
  r.id = r.obj->id;
  r.access = r.obj->access;
  r.root = r.obj->root;
  r.hive = r.obj->hive;
  if (!r.hive->ownedHere() && hiveFor(r.root, r.hive) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
  // A hive found damaged answers every caller the same, at once, and is
  // left as it was found.
  if (r.hive->broken) return ERROR_REGISTRY_CORRUPT;
  return ERROR_SUCCESS;
}

// "pid:start" of this process, read once per process (and again after fork).
std::string processTag() {
  static std::mutex mu;
  static pid_t pid = 0;
  static std::string tag;
  std::lock_guard<std::mutex> lock(mu);
  if (pid != currentPid()) {
    pid = currentPid();
    tag = std::to_string(pid) + ":" + std::to_string(qv::kobj::processStartTime(DWORD(pid)));
  }
  return tag;
}

HKEY makeHandle(const Ref& base, sqlite3_int64 id, ACCESS_MASK access) {
  auto obj = std::make_shared<KeyObj>();
  obj->root = base.root;
  obj->hive = base.hive;
  obj->id = id;
  obj->access = access;
  Handles& h = handles();
  obj->owner = processTag() + ":" + std::to_string(++h.serial);
  HKEY key = reinterpret_cast<HKEY>(obj.get());
  std::lock_guard<std::mutex> lock(h.mu);
  h.map.emplace(key, std::move(obj));
  return key;
}

// A cached statement, reset when the call is done with it.
struct Q {
  Hive& h;
  sqlite3_stmt* s;
  Q(Hive& hive, const char* sql) : h(hive), s(hive.stmt(sql)) {}
  ~Q() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  explicit operator bool() const { return s != nullptr; }
  void bind(int i, sqlite3_int64 v) { sqlite3_bind_int64(s, i, v); }
  void bind(int i, const Bytes& b) {
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob(s, i, b.empty() ? &empty : b.data(), int(b.size()), SQLITE_STATIC);
  }
  void bindText(int i, const std::string& t) { sqlite3_bind_text(s, i, t.c_str(), int(t.size()), SQLITE_STATIC); }
  int step() {
    int rc = sqlite3_step(s);
    if (sqliteError(rc) == ERROR_REGISTRY_CORRUPT && !h.broken) {
      h.broken = true;
      markDamaged(h.file());
    }
    return rc;
  }
  Bytes blob(int col) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
    int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? Bytes(p, p + n) : Bytes{};
  }
};

// ---- listings

constexpr sqlite3_int64 keysListing(sqlite3_int64 key) { return key * 2; }
constexpr sqlite3_int64 valuesListing(sqlite3_int64 key) { return key * 2 + 1; }

void dropListing(Hive& h, sqlite3_int64 listing) {
  auto it = h.listings.find(listing);
  if (it == h.listings.end()) return;
  h.listingBytes -= it->second.bytes;
  h.listings.erase(it);
}

// Notes an entry of `fold` added to or removed from a listing, or the
// listing gone (delta 0), for the commit of the write under way.
void listingChanged(Hive& h, sqlite3_int64 listing, const Bytes& fold, int delta) {
  if (h.listings.count(listing)) h.listingChanges.push_back({listing, delta ? fold : Bytes{}, delta});
}

void applyListingChanges(Hive& h) {
  for (const Hive::ListingChange& c : h.listingChanges) {
    auto it = h.listings.find(c.listing);
    if (it == h.listings.end()) continue;
    if (c.delta == 0) {
      dropListing(h, c.listing);
      continue;
    }
    // Entries before a mark's fold move it; those at or after it do not.
    for (Hive::Mark& m : it->second.marks)
      if (c.fold < m.fold) m.index = std::uint32_t(std::int64_t(m.index) + c.delta);
  }
  h.listingChanges.clear();
}

// One transaction; rolled back unless committed.
struct Txn {
  Hive& h;
  bool write;
  int rc;
  bool open;
  Txn(Hive& hive, bool w) : h(hive), write(w) {
    Q q(h, write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (write) {
      h.watchIndexChanged = false;
      h.keyDelta.clear();
      h.listingChanges.clear();
    }
    rc = q ? q.step() : sqlite3_errcode(h.db());
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    open = rc == SQLITE_OK;
  }
  LONG error() const { return sqliteError(rc); }
  LONG commit() {
    if (!open) return sqliteError(rc);
    Q q(h, "COMMIT");
    int r = q ? q.step() : SQLITE_ERROR;
    if (r != SQLITE_DONE) return sqliteError(r);
    open = false;
    for (auto [who, n] : h.keyDelta)
      if (auto it = h.keyCounts.find(who); it != h.keyCounts.end()) it->second += n;
    h.keyDelta.clear();
    if (write) applyListingChanges(h);
    return ERROR_SUCCESS;
  }
  ~Txn() {
    if (!open) return;
    sqlite3_exec(h.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (write) h.listingChanges.clear();
    // What the index of watches learnt in this transaction may be undone;
    // a write refused before it changed anything leaves it as it is.
    if (write && h.watchIndexChanged) h.watchIndexStale = true;
  }
};

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LONG splitPath(const WCHAR* sub, std::vector<std::u16string_view>& out) {
  out.clear();
  if (!sub) return ERROR_SUCCESS;
  std::size_t n = wlen(sub, kMaxPath + 1);
  if (n > kMaxPath) return ERROR_BAD_PATHNAME;
  std::u16string_view s(sub, n);
  if (!s.empty() && s[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(u'\\', start);
    if (end == std::u16string_view::npos) end = s.size();
    std::u16string_view part = s.substr(start, end - start);
    if (part.empty() || part.size() > kMaxKeyName) return ERROR_BAD_PATHNAME;
    out.push_back(part);
    if (out.size() > kMaxDepth) return ERROR_BAD_PATHNAME;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

struct Row {
  sqlite3_int64 id = 0;
  bool isVolatile = false;
};

// 1: found, 0: missing, <0: database error (negated sqlite code).
int child(Hive& h, sqlite3_int64 parent, std::u16string_view name, Row& row) {
  Q q(h, "SELECT id, boot IS NOT NULL FROM keys WHERE parent = ?1 AND fold = ?2");
  if (!q) return -SQLITE_ERROR;
  Bytes fold = foldKey(name);
  q.bind(1, parent);
  q.bind(2, fold);
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    row.id = sqlite3_column_int64(q.s, 0);
    row.isVolatile = sqlite3_column_int(q.s, 1) != 0;
    return 1;
  }
  return rc == SQLITE_DONE ? 0 : -rc;
}

// The key's row: whether it exists, is volatile, and its descriptor. A key
// whose delete is under way (its parent the negated id) is gone already.
LONG keyRow(Hive& h, sqlite3_int64 id, Row* row, Bytes* sd) {
  Q q(h, "SELECT boot IS NOT NULL, sd FROM keys WHERE id = ?1 AND ifnull(parent, 0) >= 0");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, id);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return sqliteError(rc);
  if (row) {
    row->id = id;
    row->isVolatile = sqlite3_column_int(q.s, 0) != 0;
  }
  if (sd) *sd = q.blob(1);
  return ERROR_SUCCESS;
}

LONG touch(Hive& h, sqlite3_int64 id) {
  Q q(h, "UPDATE keys SET mtime = ?2 WHERE id = ?1");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, id);
  q.bind(2, nowMicros());
  int rc = q.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : sqliteError(rc);
}

// ---- the index of watched keys

void watchAdded(Hive& h, sqlite3_int64 key) {
  if (h.watchIndexStale) return;
  ++h.watchedKeys[key];
  h.watchIndexChanged = true;
}

void watchRemoved(Hive& h, sqlite3_int64 key) {
  if (h.watchIndexStale) return;
  auto it = h.watchedKeys.find(key);
  if (it != h.watchedKeys.end() && --it->second == 0) h.watchedKeys.erase(it);
  h.watchIndexChanged = true;
}

void keyRemoved(Hive& h, sqlite3_int64 key) {
  h.parents.erase(key);
  if (!h.watchIndexStale && h.watchedKeys.erase(key)) h.watchIndexChanged = true;
}

LONG freshWatchIndex(Hive& h) {
  if (!h.watchIndexStale) return ERROR_SUCCESS;
  h.watchedKeys.clear();
  h.parents.clear();
  Q q(h, "SELECT key, count(*) FROM watches GROUP BY key");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    h.watchedKeys[sqlite3_column_int64(q.s, 0)] = std::uint32_t(sqlite3_column_int64(q.s, 1));
  if (rc != SQLITE_DONE) {
    h.watchedKeys.clear();
    return sqliteError(rc);
  }
  h.watchIndexStale = false;
  return ERROR_SUCCESS;
}

// A key's parent (0 above the root). A key keeps its parent, and ids are
// not given again once committed, so what was read once stays true.
LONG cachedParent(Hive& h, sqlite3_int64 id, sqlite3_int64& parent) {
  if (auto it = h.parents.find(id); it != h.parents.end()) {
    parent = it->second;
    return ERROR_SUCCESS;
  }
  Q q(h, "SELECT parent FROM keys WHERE id = ?1");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, id);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return sqliteError(rc);
  parent = sqlite3_column_int64(q.s, 0);  // NULL reads as 0
  if (h.parents.size() >= kMaxCachedParents) h.parents.clear();
  h.parents.emplace(id, parent);
  h.watchIndexChanged = true;  // the key may be this transaction's own
  return ERROR_SUCCESS;
}

// Whether any key from `id` up to the root has a watch; unsure counts as yes.
LONG watchOnPath(Hive& h, sqlite3_int64 id, bool& found) {
  if (LONG err = freshWatchIndex(h)) return err;
  found = false;
  if (h.watchedKeys.empty()) return ERROR_SUCCESS;
  for (std::size_t depth = 0; id != 0; ++depth) {
    if (depth > kMaxDepth || h.watchedKeys.count(id)) {
      found = true;
      return ERROR_SUCCESS;
    }
    if (LONG err = cachedParent(h, id, id)) return err;
  }
  return ERROR_SUCCESS;
}

// Takes the watches that a change of `filter` at key `id` fires: those on
// the key, and those with the subtree flag on any key above it. Only the
// watches of the path's keys are looked at, so a write costs the watches on
// its path and no others, and no query when there are none.
LONG takeWatches(Hive& h, sqlite3_int64 id, DWORD filter, std::vector<std::string>& tokens) {
  bool watched = false;
  if (LONG err = watchOnPath(h, id, watched)) return err;
  if (!watched) return ERROR_SUCCESS;
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> ids;  // watch, key
  {
    // The path's keys lead (CROSS JOIN keeps them the outer loop), and each
    // finds its watches through the index on key.
    Q q(h,
        "WITH RECURSIVE anc(id, depth) AS (SELECT ?1, 0 UNION ALL"
        " SELECT keys.parent, anc.depth + 1 FROM keys JOIN anc ON keys.id = anc.id WHERE keys.parent IS NOT NULL)"
        " SELECT w.id, w.token, w.key FROM anc CROSS JOIN watches w ON w.key = anc.id"
        " WHERE (w.filter & ?2) != 0 AND (anc.depth = 0 OR w.subtree != 0)");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, id);
    q.bind(2, sqlite3_int64(filter));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      ids.emplace_back(sqlite3_column_int64(q.s, 0), sqlite3_column_int64(q.s, 2));
      tokens.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1)));
    }
    if (rc != SQLITE_DONE) return sqliteError(rc);
  }
  for (auto [w, key] : ids) {
    Q del(h, "DELETE FROM watches WHERE id = ?1");
    if (!del) return ERROR_REGISTRY_IO_FAILED;
    del.bind(1, w);
    if (int rc = del.step(); rc != SQLITE_DONE) return sqliteError(rc);
    watchRemoved(h, key);
  }
  return ERROR_SUCCESS;
}

// Whose count a key made by `uid` goes to.
std::uint32_t keyCounter(const Hive& h, std::uint32_t uid) { return h.userHive() ? Hive::kAllUsers : uid; }

// Takes a deleted key off its maker's count, from the uid its row returned
// (none on keys made before keys were counted), and out of the listings:
// its own, and its parent's of subkeys (the row's parent and fold follow).
void keyGone(Hive& h, sqlite3_stmt* row, sqlite3_int64 id) {
  if (h.userHive() || sqlite3_column_type(row, 0) != SQLITE_NULL)
    --h.keyDelta[keyCounter(h, std::uint32_t(sqlite3_column_int64(row, 0)))];
  const sqlite3_int64 parent = sqlite3_column_int64(row, 1);
  if (h.listings.count(keysListing(parent))) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 2));
    listingChanged(h, keysListing(parent), Bytes(p, p + sqlite3_column_bytes(row, 2)), -1);
  }
  listingChanged(h, keysListing(id), {}, 0);
  listingChanged(h, valuesListing(id), {}, 0);
}

// The most rows one part of a long delete lists or deletes, besides its
// time: a setting, so that the parts show on small keys too.
std::size_t partRows() {
  static const std::size_t rows = qv::unsignedSetting("registry.rows_per_part", UINT32_MAX, 1);
  return rows;
}

// A statement deletes at most this many values: a key may hold hundreds of
// thousands, and a delete goes a part at a time.
std::int64_t valueSlice() { return std::int64_t(std::min<std::size_t>(1024, partRows())); }

std::string idList(const sqlite3_int64* ids, std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) list += ',';
    list += std::to_string(ids[i]);
  }
  return list + ']';
}

// Deletes up to valueSlice() values of the keys `ids`; `rest` tells whether
// any may remain. Each key's values go by a range of its index: a
// statement that picks rows by a list of (key, name) pairs reads every
// value of the key.
LONG removeSomeValues(Hive& h, const sqlite3_int64* ids, std::size_t n, bool& rest) {
  rest = false;
  std::vector<sqlite3_int64> holding;
  {
    Q q(h, "SELECT key FROM counts WHERE key IN (SELECT value FROM json_each(?1)) AND vals > 0");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    const std::string list = idList(ids, n);
    q.bindText(1, list);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) holding.push_back(sqlite3_column_int64(q.s, 0));
    if (rc != SQLITE_DONE) return sqliteError(rc);
  }
  sqlite3_int64 left = valueSlice();
  for (sqlite3_int64 id : holding) {
    listingChanged(h, valuesListing(id), {}, 0);
    Bytes last;
    {
      Q q(h, "SELECT fold FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
      if (!q) return ERROR_REGISTRY_IO_FAILED;
      q.bind(1, id);
      q.bind(2, left - 1);
      int rc = q.step();
      if (rc == SQLITE_ROW) {
        last = q.blob(0);
        rest = true;
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc);
    }
    Q q(h, rest ? "DELETE FROM vals WHERE key = ?1 AND fold <= ?2" : "DELETE FROM vals WHERE key = ?1");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, id);
    if (rest) q.bind(2, last);
    if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
    if (rest) return ERROR_SUCCESS;
    left -= sqlite3_changes(h.db());
  }
  return ERROR_SUCCESS;
}

// Removes a key's values, watches (whose events are then set) and row.
// A key of many values keeps its row while `rest` says values remain.
LONG removeKey(Hive& h, sqlite3_int64 id, std::vector<std::string>& tokens, bool& rest) {
  if (LONG err = removeSomeValues(h, &id, 1, rest)) return err;
  if (rest) return ERROR_SUCCESS;
  if (LONG err = freshWatchIndex(h)) return err;
  // The index of watched keys, when current, says which keys have none.
  if (h.watchIndexStale || h.watchedKeys.count(id)) {
    {
      Q q(h, "SELECT token FROM watches WHERE key = ?1");
      if (!q) return ERROR_REGISTRY_IO_FAILED;
      q.bind(1, id);
      while (q.step() == SQLITE_ROW) tokens.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0)));
    }
    Q q(h, "DELETE FROM watches WHERE key = ?1");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, id);
    if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
  }
  {
    Q q(h, "DELETE FROM keys WHERE id = ?1 RETURNING uid, parent, fold");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, id);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      keyGone(h, q.s, id);
      rc = q.step();
    }
    if (rc != SQLITE_DONE) return sqliteError(rc);
  }
  keyRemoved(h, id);
  return ERROR_SUCCESS;
}

// Removes keys that have no watches, many in one statement: their values,
// a part at a time while `rest` says values remain, then their rows.
LONG removeUnwatchedKeys(Hive& h, const sqlite3_int64* ids, std::size_t n, bool& rest) {
  if (LONG err = removeSomeValues(h, ids, n, rest)) return err;
  if (rest) return ERROR_SUCCESS;
  Q q(h, "DELETE FROM keys WHERE id IN (SELECT value FROM json_each(?1)) RETURNING uid, parent, fold, id");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  const std::string list = idList(ids, n);
  q.bindText(1, list);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) keyGone(h, q.s, sqlite3_column_int64(q.s, 3));
  if (rc != SQLITE_DONE) return sqliteError(rc);
  for (std::size_t i = 0; i < n; ++i) keyRemoved(h, ids[i]);
  return ERROR_SUCCESS;
}

// Whether what the write under way leaves the caller storing in a shared
// hive is within its limit. Checked after the write, so that an overwrite
// or a smaller access list is counted as it is.
LONG sharedQuota(Hive& h, const CallContext* ctx) {
  if (h.userHive() || !ctx || ctx->root || !ctx->sharedHiveBytesLimit) return ERROR_SUCCESS;
  Q q(h, "SELECT bytes FROM usage WHERE uid = ?1");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, sqlite3_int64(ctx->uid));
  int rc = q.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc);
  if (rc == SQLITE_DONE || sqlite3_column_int64(q.s, 0) <= std::int64_t(ctx->sharedHiveBytesLimit))
    return ERROR_SUCCESS;
  setLimitMet("kernel.max_shared_hive_bytes_per_user");
  return ERROR_NOT_ENOUGH_QUOTA;
}

// Whether the caller may make `more` keys in this hive.
LONG keyQuota(Hive& h, const CallContext* ctx, std::size_t more) {
  if (!ctx || ctx->root || !ctx->keyLimit) return ERROR_SUCCESS;
  const std::uint32_t who = keyCounter(h, ctx->uid);
  auto it = h.keyCounts.find(who);
  if (it == h.keyCounts.end()) {
    // Counted once, then kept in step with every commit.
    Q q(h, h.userHive() ? "SELECT count(*) - 1 FROM keys" : "SELECT count(*) FROM keys WHERE uid = ?1");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    if (!h.userHive()) q.bind(1, sqlite3_int64(ctx->uid));
    int rc = q.step();
    if (rc != SQLITE_ROW) return sqliteError(rc);
    it = h.keyCounts.emplace(who, sqlite3_column_int64(q.s, 0)).first;
  }
  const std::int64_t pending = h.keyDelta.count(who) ? h.keyDelta[who] : 0;
  if (it->second + pending + std::int64_t(more) <= std::int64_t(ctx->keyLimit)) return ERROR_SUCCESS;
  setLimitMet("kernel.max_keys_per_user");
  return ERROR_NOT_ENOUGH_QUOTA;
}

std::atomic<SignalHook> gSignal{nullptr};

void signal(const std::vector<std::string>& tokens) {
  SignalHook hook = gSignal.load();
  for (const std::string& t : tokens) {
    if (hook)
      hook(t);
    else
      qv::kobj::setEventByToken(t);
  }
}

sqlite3_int64 parentOf(Hive& h, sqlite3_int64 id) {
  Q q(h, "SELECT parent FROM keys WHERE id = ?1");
  if (!q) return 0;
  q.bind(1, id);
  return q.step() == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : 0;
}

// Walks `parts` below `base`. found = number of parts that exist.
LONG walk(Hive& h, sqlite3_int64 base, const std::vector<std::u16string_view>& parts, Row& last, std::size_t& found) {
  last.id = base;
  found = 0;
  LONG err = keyRow(h, base, &last, nullptr);
  if (err != ERROR_SUCCESS) return err;
  for (auto part : parts) {
    Row next;
    int r = child(h, last.id, part, next);
    if (r < 0) return sqliteError(-r);
    if (r == 0) break;
    last = next;
    ++found;
  }
  return ERROR_SUCCESS;
}

// The key that `parts` names below `base`, with its descriptor: the start
// of every open and create. at.found < parts.size() when a part is missing.
struct Located {
  Row last;
  std::size_t found = 0;
  Bytes sd;
};

LONG locate(Hive& h, sqlite3_int64 base, const std::vector<std::u16string_view>& parts, Located& at) {
  if (LONG err = walk(h, base, parts, at.last, at.found)) return err;
  return keyRow(h, at.last.id, nullptr, &at.sd);
}

// Opens the key when every part exists, under a read transaction; most
// creates find their key in place and need not wait for the write lock.
LONG openExisting(const Ref& r, const std::vector<std::u16string_view>& parts, REGSAM sam, PHKEY out) {
  std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
  Txn t(*r.hive, false);
  if (!t.open) return t.error();
  Located at;
  if (LONG err = locate(*r.hive, r.id, parts, at)) return err;
  if (at.found < parts.size()) return ERROR_FILE_NOT_FOUND;
  auto granted = accessCheck(at.sd, sam, KEY_ALL_ACCESS);
  if (!granted) return ERROR_ACCESS_DENIED;
  t.commit();
  *out = makeHandle(r, at.last.id, *granted);
  return ERROR_SUCCESS;
}

}  // namespace

void setSignalHook(SignalHook hook) { gSignal.store(hook); }

// ---------------------------------------------------------------- keys

LONG openKey(HKEY hKey, const WCHAR* sub, REGSAM sam, PHKEY out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::vector<std::u16string_view> parts;
  if (LONG err = splitPath(sub, parts)) return err;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  return openExisting(r, parts, sam, out);
}

LONG duplicateKey(HKEY hKey, PHKEY out) {
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  *out = makeHandle(r, r.id, r.access);
  return ERROR_SUCCESS;
}

LONG createKey(HKEY hKey, const WCHAR* sub, const WCHAR* cls, DWORD options, REGSAM sam, const Bytes* sdIn, PHKEY out,
               LPDWORD disposition) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK))
    return ERROR_INVALID_PARAMETER;
  bool isVolatile = options & REG_OPTION_VOLATILE;
  std::vector<std::u16string_view> parts;
  if (LONG err = splitPath(sub, parts)) return err;
  Bytes given;
  if (sdIn) {
    Descriptor d;
    if (!parseSelfRelative(*sdIn, d)) return ERROR_INVALID_SECURITY_DESCR;
    given = storedForm(d);
  }
  Bytes classBytes = cls ? toBytes(std::u16string_view(cls, wlen(cls, kMaxValueName))) : Bytes{};
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (LONG err = openExisting(r, parts, sam, out); err != ERROR_FILE_NOT_FOUND) {
    if (err == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return err;
  }
  std::vector<std::string> tokens;
  sqlite3_int64 id;
  ACCESS_MASK granted;
  DWORD disp;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Txn t(*r.hive, true);
    if (!t.open) return t.error();
    Hive& h = *r.hive;
    Located at;
    if (LONG err = locate(h, r.id, parts, at)) return err;
    const Row& last = at.last;
    const std::size_t found = at.found;
    const Bytes& sd = at.sd;
    if (found == parts.size()) {
      auto g = accessCheck(sd, sam, KEY_ALL_ACCESS);
      if (!g) return ERROR_ACCESS_DENIED;
      granted = *g;
      id = last.id;
      disp = REG_OPENED_EXISTING_KEY;
    } else {
      if (!accessCheck(sd, KEY_CREATE_SUB_KEY, KEY_ALL_ACCESS)) return ERROR_ACCESS_DENIED;
      if (last.isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      Bytes newSd = given.empty() ? inheritDescriptor(sd) : given;
      if (!given.empty()) {
        // What the caller's descriptor leaves out comes from the parent:
        // the creator as owner, and the parent's DACL when none is present.
        Descriptor d, inherited;
        if (parseSelfRelative(given, d) && parseSelfRelative(inheritDescriptor(sd), inherited)) {
          if (!d.owner) d.owner = inherited.owner;
          if (!d.daclPresent) {
            d.daclPresent = inherited.daclPresent;
            d.dacl = inherited.dacl;
          }
          newSd = storedForm(d);
        }
      }
      const CallContext* ctx = callContext();
      if (LONG err = keyQuota(h, ctx, parts.size() - found)) return err;
      if (LONG err = h.roomFor(parts.size() * 1024 + classBytes.size() + newSd.size(), ctx)) return err;
      const std::uint32_t uid = ctx ? ctx->uid : std::uint32_t(::geteuid());
      sqlite3_int64 parent = last.id;
      std::int64_t now = nowMicros();
      for (std::size_t i = found; i < parts.size(); ++i) {
        Q q(h,
            "INSERT INTO keys(parent, name, fold, boot, sd, class, mtime, uid, payer)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
        if (!q) return ERROR_REGISTRY_IO_FAILED;
        Bytes name = toBytes(parts[i]), fold = foldKey(parts[i]);
        q.bind(1, parent);
        q.bind(2, name);
        q.bind(3, fold);
        if (isVolatile)
          q.bindText(4, h.boot());
        else
          sqlite3_bind_null(q.s, 4);
        q.bind(5, newSd);
        if (i + 1 == parts.size() && cls)
          q.bind(6, classBytes);
        else
          sqlite3_bind_null(q.s, 6);
        q.bind(7, now);
        q.bind(8, sqlite3_int64(uid));
        if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
        if (i == found) listingChanged(h, keysListing(parent), fold, +1);
        parent = sqlite3_last_insert_rowid(h.db());
        ++h.keyDelta[keyCounter(h, uid)];
        ++h.keysMade;
      }
      if (LONG err = sharedQuota(h, ctx)) return err;
      if (LONG err = touch(h, last.id)) return err;
      if (LONG err = takeWatches(h, last.id, REG_NOTIFY_CHANGE_NAME, tokens)) return err;
      id = parent;
      ACCESS_MASK m = mapKeyRights(sam);
      granted = (m & MAXIMUM_ALLOWED) ? ((m & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS) : m;
      disp = REG_CREATED_NEW_KEY;
    }
    if (LONG err = t.commit()) return err;
  }
  signal(tokens);
  *out = makeHandle(r, id, granted);
  if (disposition) *disposition = disp;
  return ERROR_SUCCESS;
}

LONG closeKey(HKEY hKey) {
  if (isPredefined(hKey)) return ERROR_SUCCESS;
  std::shared_ptr<KeyObj> obj;
  {
    Handles& h = handles();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.map.find(hKey);
    if (!hKey || it == h.map.end()) return ERROR_INVALID_HANDLE;
    obj = std::move(it->second);
    h.map.erase(it);
  }
  if (obj->watches.load() == 0) return ERROR_SUCCESS;
  // Closing a watched key ends its watches, and tells their waiters.
  Ref r;
  r.root = obj->root;
  r.hive = obj->hive;
  if (!r.hive->ownedHere() && hiveFor(r.root, r.hive) != ERROR_SUCCESS) return ERROR_SUCCESS;
  std::vector<std::string> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Txn t(*r.hive, true);
    if (!t.open) return ERROR_SUCCESS;
    Q del(*r.hive, "DELETE FROM watches WHERE owner = ?1 RETURNING token, key");
    if (!del) return ERROR_SUCCESS;
    del.bindText(1, obj->owner);
    std::vector<sqlite3_int64> keys;
    int rc;
    while ((rc = del.step()) == SQLITE_ROW) {
      tokens.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(del.s, 0)));
      keys.push_back(sqlite3_column_int64(del.s, 1));
    }
    if (rc != SQLITE_DONE) return ERROR_SUCCESS;
    for (sqlite3_int64 key : keys) watchRemoved(*r.hive, key);
    t.commit();
  }
  signal(tokens);
  return ERROR_SUCCESS;
}

// A key of more values than a statement deletes is parked instead: its
// parent becomes its negated id, so that it is gone from sight at once,
// and `parked` names it for its values and row to go a part at a time.
struct Parked {
  std::shared_ptr<Hive> hive;
  sqlite3_int64 id = 0;
  sqlite3_int64 parent = 0;
};

LONG deleteKeyNow(HKEY hKey, const WCHAR* sub, Parked& parked) {
  parked = Parked{};
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string_view> parts;
  if (LONG err = splitPath(sub, parts)) return err;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  std::vector<std::string> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Hive& h = *r.hive;
    Txn t(h, true);
    if (!t.open) return t.error();
    Row last;
    std::size_t found;
    if (LONG err = walk(h, r.id, parts, last, found)) return err;
    if (found < parts.size()) return ERROR_FILE_NOT_FOUND;
    if (last.id == 1) return ERROR_ACCESS_DENIED;
    Bytes sd;
    if (LONG err = keyRow(h, last.id, nullptr, &sd)) return err;
    if (!accessCheck(sd, DELETE, KEY_ALL_ACCESS)) return ERROR_ACCESS_DENIED;
    {
      Q q(h, "SELECT EXISTS(SELECT 1 FROM keys WHERE parent = ?1)");
      if (!q) return ERROR_REGISTRY_IO_FAILED;
      q.bind(1, last.id);
      if (q.step() != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
      if (sqlite3_column_int(q.s, 0)) return ERROR_ACCESS_DENIED;  // has subkeys
    }
    sqlite3_int64 parent = parentOf(h, last.id);
    std::int64_t values = 0;
    {
      Q q(h, "SELECT ifnull((SELECT vals FROM counts WHERE key = ?1), 0)");
      if (!q) return ERROR_REGISTRY_IO_FAILED;
      q.bind(1, last.id);
      int rc = q.step();
      if (rc != SQLITE_ROW) return sqliteError(rc);
      values = sqlite3_column_int64(q.s, 0);
    }
    bool rest = false;
    if (values < valueSlice()) {
      if (LONG err = removeKey(h, last.id, tokens, rest)) return err;
    } else {
      if (LONG err = freshWatchIndex(h)) return err;
      {
        Q q(h, "DELETE FROM watches WHERE key = ?1 RETURNING token");
        if (!q) return ERROR_REGISTRY_IO_FAILED;
        q.bind(1, last.id);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
          tokens.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0)));
        if (rc != SQLITE_DONE) return sqliteError(rc);
      }
      Q q(h, "UPDATE keys SET parent = -id WHERE id = ?1 RETURNING fold");
      if (!q) return ERROR_REGISTRY_IO_FAILED;
      q.bind(1, last.id);
      int rc = q.step();
      if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : sqliteError(rc);
      listingChanged(h, keysListing(parent), q.blob(0), -1);
      listingChanged(h, keysListing(last.id), {}, 0);
      listingChanged(h, valuesListing(last.id), {}, 0);
      keyRemoved(h, last.id);
    }
    if (LONG err = touch(h, parent)) return err;
    if (LONG err = takeWatches(h, parent, REG_NOTIFY_CHANGE_NAME, tokens)) return err;
    if (LONG err = t.commit()) return err;
    if (values >= valueSlice()) parked = Parked{r.hive, last.id, parent};
  }
  signal(tokens);
  return ERROR_SUCCESS;
}

// A tree delete under way. It lists every key to go, breadth first, each
// checked for the right to delete it, then deletes them in the reverse of
// that order, so that a key goes after everything below it. Both are done
// a few milliseconds at a time, each part a transaction of its own, so that
// a server answers others in between. A key made below the tree meanwhile
// makes it list the keys again.
struct TreeDelete {
  std::shared_ptr<Hive> hive;
  sqlite3_int64 top = 0;
  sqlite3_int64 parent = 0;
  bool keepTop = false;
  bool parked = false;  // one key, out of sight already: its values and row go
  bool usedReserve = false;
  bool trimming = false;  // the keys are gone; their pages are being given back
  bool planned = false;
  std::vector<sqlite3_int64> order;
  std::size_t scan = 0;        // listing: whose subkeys are being read
  Bytes after;                 // listing: the last subkey of it read
  std::size_t next = 0;        // deleting: the next of `order`
  std::uint64_t keysMade = 0;  // the hive's count of keys made when listing began
  // Descriptors met and whether they let the caller delete: keys mostly
  // share a few. Kept up to kCachedDescriptorBytes, so that a tree of many
  // large descriptors all different costs a check each, not their copies.
  std::map<Bytes, bool> mayDelete;
  std::size_t cachedBytes = 0;
  void restart() {
    planned = parked;
    order.clear();
    if (parked) order.push_back(top);
    scan = next = 0;
    after.clear();
  }
};

namespace {

constexpr auto kStepTime = std::chrono::milliseconds(8);
constexpr int kListBatch = 256;
constexpr std::size_t kDeleteBatch = 64;
constexpr std::size_t kCachedDescriptorBytes = 64 << 10;

bool mayDelete(TreeDelete& d, Bytes sd) {
  if (auto it = d.mayDelete.find(sd); it != d.mayDelete.end()) return it->second;
  const bool ok = accessCheck(sd, DELETE, KEY_ALL_ACCESS).has_value();
  if (d.cachedBytes + sd.size() > kCachedDescriptorBytes) {
    d.mayDelete.clear();
    d.cachedBytes = 0;
  }
  if (sd.size() <= kCachedDescriptorBytes) {
    d.cachedBytes += sd.size();
    d.mayDelete.emplace(std::move(sd), ok);
  }
  return ok;
}

// Lists the keys to go until done, out of time or past `rows` rows in all
// this part.
LONG listTree(TreeDelete& d, std::chrono::steady_clock::time_point until, std::size_t& rows) {
  Hive& h = *d.hive;
  if (d.order.empty()) {
    d.keysMade = h.keysMade;
    Bytes sd;
    if (LONG err = keyRow(h, d.top, nullptr, &sd)) return err;
    if (!d.keepTop && !mayDelete(d, std::move(sd))) return ERROR_ACCESS_DENIED;
    d.order.push_back(d.top);
  }
  while (d.scan < d.order.size()) {
    if (std::chrono::steady_clock::now() >= until || rows >= partRows()) return ERROR_SUCCESS;
    const std::size_t batch = std::min<std::size_t>(kListBatch, partRows() - rows);
    Q q(h, "SELECT id, sd, fold FROM keys WHERE parent = ?1 AND fold > ?2 ORDER BY fold LIMIT ?3");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, d.order[d.scan]);
    q.bind(2, d.after);
    q.bind(3, sqlite3_int64(batch));
    int rc;
    std::size_t listed = 0;
    bool stopped = false;
    while ((rc = q.step()) == SQLITE_ROW) {
      ++listed;
      if (!mayDelete(d, q.blob(1))) return ERROR_ACCESS_DENIED;
      d.order.push_back(sqlite3_column_int64(q.s, 0));
      d.after = q.blob(2);
      // Large descriptors take a while each to read and check: the part
      // ends between two keys, the next going on after the last listed.
      if (std::chrono::steady_clock::now() >= until) {
        stopped = true;
        break;
      }
    }
    if (stopped) {
      rows += listed;
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return sqliteError(rc);
    rows += listed + 1;
    if (listed < batch) {
      ++d.scan;
      d.after.clear();
    }
  }
  if (d.keepTop) d.order.erase(d.order.begin());
  std::reverse(d.order.begin(), d.order.end());
  d.planned = true;
  return ERROR_SUCCESS;
}

// One part: ERROR_IO_PENDING while work remains.
LONG treeStep(TreeDelete& d) {
  Hive& h = *d.hive;
  std::vector<std::string> tokens;
  bool done = false;
  {
    std::lock_guard<std::recursive_mutex> lock(h.mu);
    if (h.broken) return ERROR_REGISTRY_CORRUPT;
    Txn t(h, true);
    // A part that is undone leaves the keys to be listed again.
    struct Undo {
      TreeDelete& d;
      bool keep = false;
      ~Undo() {
        if (!keep) d.restart();
      }
    } undo{d};
    if (!t.open) return t.error();
    const auto until = std::chrono::steady_clock::now() + kStepTime;
    std::size_t rows = 0;  // listed or deleted in this part
    const auto partDone = [&] { return std::chrono::steady_clock::now() >= until || rows >= partRows(); };
    if (!d.planned)
      if (LONG err = listTree(d, until, rows)) return err;
    if (LONG err = freshWatchIndex(h)) return err;
    while (d.planned && d.next < d.order.size()) {
      if (partDone()) break;
      // While no key was made in the hive, those without watches go many
      // at a time.
      const std::size_t most = std::min(kDeleteBatch, partRows() - rows);
      std::size_t batch = 0;
      while (h.keysMade == d.keysMade && batch < most && d.next + batch < d.order.size() && !h.watchIndexStale &&
             !h.watchedKeys.count(d.order[d.next + batch]))
        ++batch;
      bool rest = false;
      if (batch) {
        if (LONG err = removeUnwatchedKeys(h, d.order.data() + d.next, batch, rest)) return err;
        if (!rest) d.next += batch;
        rows += rest ? std::size_t(valueSlice()) : batch;
        continue;
      }
      const sqlite3_int64 id = d.order[d.next];
      // Keys made in the hive since the listing may be below this one.
      if (h.keysMade != d.keysMade) {
        Q q(h, "SELECT EXISTS(SELECT 1 FROM keys WHERE parent = ?1)");
        if (!q) return ERROR_REGISTRY_IO_FAILED;
        q.bind(1, id);
        if (q.step() != SQLITE_ROW) return ERROR_REGISTRY_IO_FAILED;
        if (sqlite3_column_int(q.s, 0)) {
          d.restart();  // list again, the new ones too
          break;
        }
      }
      if (LONG err = removeKey(h, id, tokens, rest)) return err;
      if (!rest) ++d.next;
      rows += rest ? std::size_t(valueSlice()) : 1;
    }
    done = d.planned && d.next == d.order.size();
    // The top's own values, when it stays, go a part at a time too.
    for (bool rest = done && d.keepTop; rest;) {
      if (LONG err = removeSomeValues(h, &d.top, 1, rest)) return err;
      rows += std::size_t(valueSlice());
      if (rest && partDone()) done = false;
      if (!done) break;
    }
    if (done && d.keepTop) {
      if (LONG err = touch(h, d.top)) return err;
      if (LONG err = takeWatches(h, d.top, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, tokens)) return err;
    } else if (done && !d.parked) {
      if (LONG err = touch(h, d.parent)) return err;
      if (LONG err = takeWatches(h, d.parent, REG_NOTIFY_CHANGE_NAME, tokens); err && err != ERROR_KEY_DELETED)
        return err;
    }
    if (LONG err = t.commit()) return err;
    undo.keep = true;
  }
  signal(tokens);
  return done ? ERROR_SUCCESS : ERROR_IO_PENDING;
}

}  // namespace

// With the disk full a delete, too, needs room for its log: the folder's
// reserve is given up for it (once), so that space can still be freed
// through the store, and `again` retries what gave `err`. When the disk is
// short, what the delete freed goes back to the disk at once. The reserve
// comes back once there is room.
template <class Again>
LONG withReserve(Hive& h, bool& usedReserve, LONG err, Again again) {
  if (err == ERROR_DISK_FULL && !usedReserve && h.releaseReserve()) {
    usedReserve = true;
    err = again();
  }
  if (err == ERROR_IO_PENDING) return err;
  if (err == ERROR_SUCCESS && (usedReserve || h.spaceShort())) h.giveBackSpace();
  if (err == ERROR_SUCCESS) h.keepReserve();
  return err;
}

// Once its keys are gone, a tree delete gives their pages back to the
// disk, a part at a time like the rest.
LONG continueDeleteTree(TreeWork& work) {
  Hive& h = *work->hive;
  if (work->trimming) return h.trimFree(kStepTime) ? ERROR_IO_PENDING : ERROR_SUCCESS;
  LONG err = withReserve(h, work->usedReserve, treeStep(*work), [&] { return treeStep(*work); });
  if (err == ERROR_SUCCESS && h.trimFree(kStepTime)) {
    work->trimming = true;
    return ERROR_IO_PENDING;
  }
  return err;
}

std::size_t heldBytes(const TreeWork& work) {
  if (!work) return 0;
  std::size_t bytes = sizeof(TreeDelete) + work->order.capacity() * sizeof(sqlite3_int64) + work->after.capacity();
  for (const auto& [sd, ok] : work->mayDelete) bytes += sd.capacity() + 64;
  return bytes;
}

LONG startDeleteTree(HKEY hKey, const WCHAR* sub, TreeWork& work) {
  std::vector<std::u16string_view> parts;
  if (LONG err = splitPath(sub, parts)) return err;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  const bool keepTop = parts.empty();
  if (keepTop && !(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Row top;
  sqlite3_int64 parent;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Txn t(*r.hive, false);
    if (!t.open) return t.error();
    std::size_t found;
    if (LONG err = walk(*r.hive, r.id, parts, top, found)) return err;
    if (found < parts.size()) return ERROR_FILE_NOT_FOUND;
    if (!keepTop && top.id == 1) return ERROR_ACCESS_DENIED;
    parent = parentOf(*r.hive, top.id);
  }
  work = std::make_shared<TreeDelete>();
  work->parent = parent;
  work->hive = r.hive;
  work->top = top.id;
  work->keepTop = keepTop;
  return continueDeleteTree(work);
}

// ---------------------------------------------------------------- values

LONG getValue(HKEY hKey, std::u16string_view name, DWORD& type, Bytes& data) {
  if (name.size() > kMaxValueName) return ERROR_FILE_NOT_FOUND;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Bytes fold = foldKey(name);
  std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
  Q q(*r.hive,
      "SELECT v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?2"
      " WHERE k.id = ?1 AND ifnull(k.parent, 0) >= 0");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, r.id);
  q.bind(2, fold);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return sqliteError(rc);
  if (sqlite3_column_type(q.s, 0) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
  type = DWORD(sqlite3_column_int64(q.s, 0));
  data = q.blob(1);
  return ERROR_SUCCESS;
}

namespace {

// A value this large costs a write of its own, and copying it from the log
// into the database another.
constexpr DWORD kLargeValue = 64 << 10;

LONG writeValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size, bool holdCopy) {
  if (name.size() > kMaxValueName || size > kMaxData || (size && !data)) return ERROR_INVALID_PARAMETER;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Bytes nameBytes = toBytes(name), fold = foldKey(name);
  std::vector<std::string> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Hive& h = *r.hive;
    const CallContext* ctx = callContext();
    if (LONG err = h.roomFor(std::uint64_t(size) + nameBytes.size() + 64, ctx)) return err;
    Txn t(h, true);
    if (!t.open) return t.error();
    if (LONG err = keyRow(h, r.id, nullptr, nullptr)) return err;
    // A new name moves the places known in the key's listing of values.
    if (h.listings.count(valuesListing(r.id))) {
      Q found(h, "SELECT 1 FROM vals WHERE key = ?1 AND fold = ?2");
      if (!found) return ERROR_REGISTRY_IO_FAILED;
      found.bind(1, r.id);
      found.bind(2, fold);
      int rc = found.step();
      if (rc == SQLITE_DONE) listingChanged(h, valuesListing(r.id), fold, +1);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqliteError(rc);
    }
    // A value keeps the spelling of its name from when it was first written;
    // its bytes are charged to whoever wrote it last.
    Q q(h,
        "INSERT INTO vals(key, fold, name, type, data, uid) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data, uid = excluded.uid");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, r.id);
    q.bind(2, fold);
    q.bind(3, nameBytes);
    q.bind(4, sqlite3_int64(type));
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob(q.s, 5, size ? data : &empty, int(size), SQLITE_STATIC);
    q.bind(6, sqlite3_int64(ctx ? ctx->uid : ::geteuid()));
    if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
    if (LONG err = sharedQuota(h, ctx)) return err;
    if (LONG err = touch(h, r.id)) return err;
    if (LONG err = takeWatches(h, r.id, REG_NOTIFY_CHANGE_LAST_SET, tokens)) return err;
    h.holdCheckpoint = holdCopy;
    const LONG err = t.commit();
    h.holdCheckpoint = false;
    if (err) return err;
  }
  signal(tokens);
  return ERROR_SUCCESS;
}

}  // namespace

LONG setValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  return writeValue(hKey, name, type, data, size, false);
}

LONG setValuePart(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size, bool again) {
  const bool large = size >= kLargeValue;
  if (large && !again) {
    Ref r;
    if (LONG err = resolve(hKey, r)) return err;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    if (r.hive->logBehind()) {
      r.hive->checkpoint(SQLITE_CHECKPOINT_PASSIVE);
      return ERROR_IO_PENDING;
    }
  }
  return writeValue(hKey, name, type, data, size, large);
}

LONG deleteValueNow(HKEY hKey, std::u16string_view name) {
  if (name.size() > kMaxValueName) return ERROR_FILE_NOT_FOUND;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Bytes fold = foldKey(name);
  std::vector<std::string> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Hive& h = *r.hive;
    Txn t(h, true);
    if (!t.open) return t.error();
    if (LONG err = keyRow(h, r.id, nullptr, nullptr)) return err;
    Q q(h, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, r.id);
    q.bind(2, fold);
    if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
    if (sqlite3_changes(h.db()) == 0) return ERROR_FILE_NOT_FOUND;
    listingChanged(h, valuesListing(r.id), fold, -1);
    if (LONG err = touch(h, r.id)) return err;
    if (LONG err = takeWatches(h, r.id, REG_NOTIFY_CHANGE_LAST_SET, tokens)) return err;
    if (LONG err = t.commit()) return err;
  }
  signal(tokens);
  return ERROR_SUCCESS;
}

// Deletes on a full disk as a tree delete does, and gives what it freed
// back to the disk: what one part of the time does not give back, `work`
// gives back a part at a time, so that the call ends with the file cut short.
template <class Delete>
LONG freeingSpace(HKEY hKey, Delete del, TreeWork& work) {
  work.reset();
  LONG err = del();
  Ref r;
  if (resolve(hKey, r) != ERROR_SUCCESS) return err;
  bool usedReserve = false;
  err = withReserve(*r.hive, usedReserve, err, del);
  if (err == ERROR_SUCCESS && r.hive->trimFree(kStepTime)) {
    work = std::make_shared<TreeDelete>();
    work->hive = r.hive;
    work->trimming = true;
    return ERROR_IO_PENDING;
  }
  return err;
}

LONG startDeleteKey(HKEY hKey, const WCHAR* sub, TreeWork& work) {
  Parked parked;
  LONG err = freeingSpace(
      hKey, [&] { return deleteKeyNow(hKey, sub, parked); }, work);
  // A key out of sight gives its pages back when its values are gone.
  if ((err != ERROR_SUCCESS && err != ERROR_IO_PENDING) || !parked.hive) return err;
  work = std::make_shared<TreeDelete>();
  work->hive = parked.hive;
  work->top = parked.id;
  work->parent = parked.parent;
  work->parked = true;
  work->keysMade = parked.hive->keysMade;
  work->restart();
  return continueDeleteTree(work);
}

LONG deleteKey(HKEY hKey, const WCHAR* sub) {
  TreeWork work;
  LONG err = startDeleteKey(hKey, sub, work);
  while (err == ERROR_IO_PENDING) err = continueDeleteTree(work);
  return err;
}

LONG deleteTree(HKEY hKey, const WCHAR* sub) {
  TreeWork work;
  LONG err = startDeleteTree(hKey, sub, work);
  while (err == ERROR_IO_PENDING) err = continueDeleteTree(work);
  return err;
}

LONG startDeleteValue(HKEY hKey, std::u16string_view name, TreeWork& work) {
  return freeingSpace(
      hKey, [&] { return deleteValueNow(hKey, name); }, work);
}

LONG deleteValue(HKEY hKey, std::u16string_view name) {
  TreeWork work;
  LONG err = startDeleteValue(hKey, name, work);
  while (err == ERROR_IO_PENDING) err = continueDeleteTree(work);
  return err;
}

// ---------------------------------------------------------------- listing

namespace {

// Marks every this many entries of a listing; a walk between two costs
// about a page of the index.
constexpr std::uint32_t kMarkEvery = 256;
// The places last answered kept per listing: as many enumerations of one
// key as this go on from their own place.
constexpr std::size_t kRecentMarks = 16;
// Memory of a hive's listings before the least used go.
constexpr std::size_t kListingBytes = 1u << 20;
constexpr std::size_t kMarkOverhead = sizeof(Hive::Mark) + 16;

// A listing of one key's subkeys or of its values, as enumRow walks it.
struct ListingQueries {
  DWORD right;
  const char* count;  // the entries, kept by the hive's counts
  const char* walk;   // the fold `?3` entries on from the first at or after ?2
};

const ListingQueries kSubkeys{KEY_ENUMERATE_SUB_KEYS, "SELECT ifnull((SELECT subkeys FROM counts WHERE key = ?1), 0)",
                              "SELECT fold FROM keys WHERE parent = ?1 AND fold >= ?2 ORDER BY fold LIMIT 1 OFFSET ?3"};
const ListingQueries kValues{KEY_QUERY_VALUE, "SELECT ifnull((SELECT vals FROM counts WHERE key = ?1), 0)",
                             "SELECT fold FROM vals WHERE key = ?1 AND fold >= ?2 ORDER BY fold LIMIT 1 OFFSET ?3"};

Hive::Listing& listingFor(Hive& h, sqlite3_int64 id) {
  // Over the hive's memory for listings: the least used go, a quarter of
  // it at a time.
  if (h.listingBytes > kListingBytes && !h.listings.count(id)) {
    std::vector<std::pair<std::uint64_t, sqlite3_int64>> byUse;
    for (const auto& [lid, l] : h.listings) byUse.emplace_back(l.used, lid);
    std::sort(byUse.begin(), byUse.end());
    for (const auto& [used, lid] : byUse) {
      if (h.listingBytes <= kListingBytes / 4 * 3) break;
      dropListing(h, lid);
    }
  }
  auto [it, made] = h.listings.try_emplace(id);
  if (made) {
    it->second.bytes = sizeof(Hive::Listing) + kMarkOverhead;
    h.listingBytes += it->second.bytes;
  }
  it->second.used = ++h.listingClock;
  return it->second;
}

void addMark(Hive& h, Hive::Listing& l, std::uint32_t index, const Bytes& fold, bool recent) {
  auto at = std::lower_bound(l.marks.begin(), l.marks.end(), index,
                             [](const Hive::Mark& m, std::uint32_t i) { return m.index < i; });
  if (at != l.marks.end() && at->index == index) {
    at->used = h.listingClock;
    return;
  }
  // A listing that alone fills the memory for listings keeps its places
  // answered only.
  if (!recent && l.bytes > kListingBytes / 2) return;
  if (recent && std::count_if(l.marks.begin(), l.marks.end(), [](const Hive::Mark& m) { return m.recent; }) >=
                    std::ptrdiff_t(kRecentMarks)) {
    auto stale = l.marks.end();
    for (auto it = l.marks.begin(); it != l.marks.end(); ++it)
      if (it->recent && (stale == l.marks.end() || it->used < stale->used)) stale = it;
    const std::size_t freed = stale->fold.size() + kMarkOverhead;
    l.bytes -= freed;
    h.listingBytes -= freed;
    const std::ptrdiff_t place = (at - l.marks.begin()) - (stale < at ? 1 : 0);
    l.marks.erase(stale);
    at = l.marks.begin() + place;
  }
  l.marks.insert(at, Hive::Mark{index, fold, recent, h.listingClock});
  l.bytes += fold.size() + kMarkOverhead;
  h.listingBytes += fold.size() + kMarkOverhead;
}

// The fold of a listing's index-th entry, walked to from the nearest place
// known before it, a few hundred entries a step, each step's end kept.
// ERROR_IO_PENDING when `until` passes first: the places reached stay, for
// the call to go on from.
LONG walkListing(Hive& h, sqlite3_int64 key, sqlite3_int64 id, const ListingQueries& lq, std::uint32_t index,
                 std::chrono::steady_clock::time_point until, Bytes& fold) {
  {
    Q q(h, lq.count);
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, key);
    int rc = q.step();
    if (rc != SQLITE_ROW) return sqliteError(rc);
    if (index >= std::uint64_t(sqlite3_column_int64(q.s, 0))) return ERROR_NO_MORE_ITEMS;
  }
  Hive::Listing& l = listingFor(h, id);
  // No entry sorts before the empty fold.
  std::uint32_t at = 0;
  Bytes from;
  auto known = std::upper_bound(l.marks.begin(), l.marks.end(), index,
                                [](std::uint32_t i, const Hive::Mark& m) { return i < m.index; });
  if (known != l.marks.begin()) {
    --known;
    known->used = h.listingClock;
    at = known->index;
    from = known->fold;
  }
  for (;;) {
    const std::uint32_t next = (at / kMarkEvery + 1) * kMarkEvery;
    const std::uint32_t to = std::min(index, next);
    Q q(h, lq.walk);
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, key);
    q.bind(2, from);
    q.bind(3, sqlite3_int64(to - at));
    int rc = q.step();
    // Fewer entries than counted: the counts are behind the rows.
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return sqliteError(rc);
    Bytes reached = q.blob(0);
    if (to == index) {
      addMark(h, l, index, reached, to % kMarkEvery != 0);
      fold = std::move(reached);
      return ERROR_SUCCESS;
    }
    addMark(h, l, to, reached, false);
    at = to;
    from = std::move(reached);
    if (std::chrono::steady_clock::now() >= until) return ERROR_IO_PENDING;
  }
}

// The index-th entry of a listing of one key, read by `read` from the row
// `sql` finds by key and fold.
template <class Read>
LONG enumRow(HKEY hKey, DWORD index, const ListingQueries& lq, sqlite3_int64 (*listing)(sqlite3_int64), const char* sql,
             std::chrono::microseconds budget, Read read) {
  const auto until = std::chrono::steady_clock::now() + budget;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & lq.right)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
  Txn t(*r.hive, false);
  if (!t.open) return t.error();
  if (LONG err = keyRow(*r.hive, r.id, nullptr, nullptr)) return err;
  Bytes fold;
  if (LONG err = walkListing(*r.hive, r.id, listing(r.id), lq, index, until, fold)) return err;
  Q q(*r.hive, sql);
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, r.id);
  q.bind(2, fold);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return sqliteError(rc);
  read(q);
  return ERROR_SUCCESS;
}

// A call in this process walks as long as it needs.
constexpr auto kWholeWalk = std::chrono::hours(24);

}  // namespace

LONG enumKeyPart(HKEY hKey, DWORD index, Entry& e, std::chrono::microseconds budget) {
  return enumRow(hKey, index, kSubkeys, keysListing,
                 "SELECT name, class, mtime FROM keys WHERE parent = ?1 AND fold = ?2", budget, [&](Q& q) {
                   Bytes n = q.blob(0);
                   e.name = fromBytes(n.data(), n.size());
                   e.cls = q.blob(1);
                   e.mtime = sqlite3_column_int64(q.s, 2);
                 });
}

LONG enumValuePart(HKEY hKey, DWORD index, Entry& e, std::chrono::microseconds budget) {
  return enumRow(hKey, index, kValues, valuesListing, "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2",
                 budget, [&](Q& q) {
                   Bytes n = q.blob(0);
                   e.name = fromBytes(n.data(), n.size());
                   e.type = DWORD(sqlite3_column_int64(q.s, 1));
                   e.data = q.blob(2);
                 });
}

LONG enumKey(HKEY hKey, DWORD index, Entry& e) {
  LONG err;
  while ((err = enumKeyPart(hKey, index, e, kWholeWalk)) == ERROR_IO_PENDING) {
  }
  return err;
}

LONG enumValue(HKEY hKey, DWORD index, Entry& e) {
  LONG err;
  while ((err = enumValuePart(hKey, index, e, kWholeWalk)) == ERROR_IO_PENDING) {
  }
  return err;
}

LONG queryInfo(HKEY hKey, Info& info) {
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
  Hive& h = *r.hive;
  Txn t(h, false);
  if (!t.open) return t.error();
  // The counts and longest names are kept beside the keys, not counted.
  Q q(h,
      "SELECT k.class, k.mtime, length(k.sd), ifnull(c.subkeys, 0), ifnull(c.subkeyName, 0) / 2,"
      " ifnull(c.subkeyClass, 0) / 2, ifnull(c.vals, 0), ifnull(c.valName, 0) / 2, ifnull(c.valData, 0)"
      " FROM keys k LEFT JOIN counts c ON c.key = k.id WHERE k.id = ?1 AND ifnull(k.parent, 0) >= 0");
  if (!q) return ERROR_REGISTRY_IO_FAILED;
  q.bind(1, r.id);
  int rc = q.step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return sqliteError(rc);
  info.cls = q.blob(0);
  info.mtime = sqlite3_column_int64(q.s, 1);
  info.sdLen = DWORD(sqlite3_column_int64(q.s, 2));
  info.subKeys = DWORD(sqlite3_column_int64(q.s, 3));
  info.maxSubKeyLen = DWORD(sqlite3_column_int64(q.s, 4));
  info.maxClassLen = DWORD(sqlite3_column_int64(q.s, 5));
  info.values = DWORD(sqlite3_column_int64(q.s, 6));
  info.maxValueNameLen = DWORD(sqlite3_column_int64(q.s, 7));
  info.maxValueLen = DWORD(sqlite3_column_int64(q.s, 8));
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- watching

namespace {
// Whether the caller has as many watches in this hive as it may.
bool overWatchLimit(Hive& h, const CallContext* ctx) {
  if (!ctx || !ctx->watchLimit || ctx->root) return false;
  Q q(h, "SELECT count(*) FROM watches WHERE uid = ?1");
  if (!q) return true;
  q.bind(1, sqlite3_int64(ctx->uid));
  if (q.step() == SQLITE_ROW && sqlite3_column_int64(q.s, 0) < sqlite3_int64(ctx->watchLimit)) return false;
  setLimitMet("kernel.max_watches_per_user");
  return true;
}
}  // namespace

LONG watch(HKEY hKey, bool subtree, DWORD filter, const std::string& token) {
  if (filter & ~REG_LEGAL_CHANGE_FILTER || !(filter & 0xF)) return ERROR_INVALID_PARAMETER;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  const CallContext* ctx = callContext();
  // Predefined roots have no handle object; their watches belong to the caller.
  std::string owner = r.obj ? r.obj->owner : (ctx ? ctx->rootOwner : processTag() + ":root");
  DWORD pid = ctx ? ctx->pid : DWORD(currentPid());
  std::uint64_t start = ctx ? ctx->start : qv::kobj::processStartTime(pid);
  LONG err = ERROR_SUCCESS;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Hive& h = *r.hive;
    // A watch is a row of the hive like any other.
    if (LONG e = h.roomFor(owner.size() + token.size() + 64, ctx)) return e;
    Txn t(h, true);
    if (!t.open) {
      err = t.error();
    } else if ((err = keyRow(h, r.id, nullptr, nullptr)) == ERROR_SUCCESS) {
      // Watches of processes that are gone would never be collected
      // otherwise. Looking costs a read of /proc per process, so it is done
      // at most once a second.
      std::vector<std::pair<sqlite3_int64, sqlite3_int64>> dead;
      const std::uint64_t now = GetTickCount64();
      if (h.lastSweepMs == 0 || now - h.lastSweepMs >= kWatchSweepMs) {
        h.lastSweepMs = now;
        Q q(h, "SELECT DISTINCT pid, start FROM watches");
        if (q)
          while (q.step() == SQLITE_ROW) {
            sqlite3_int64 p = sqlite3_column_int64(q.s, 0), s = sqlite3_column_int64(q.s, 1);
            if (!qv::kobj::processAlive(DWORD(p), std::uint64_t(s))) dead.emplace_back(p, s);
          }
      }
      for (auto [p, s] : dead) {
        Q q(h, "DELETE FROM watches WHERE pid = ?1 AND start = ?2 RETURNING key");
        if (!q) break;
        q.bind(1, p);
        q.bind(2, s);
        std::vector<sqlite3_int64> keys;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(q.s, 0));
        if (rc != SQLITE_DONE) break;
        for (sqlite3_int64 key : keys) watchRemoved(h, key);
      }
      Q upd(h, "UPDATE watches SET subtree = subtree | ?3, filter = filter | ?4 WHERE owner = ?1 AND token = ?2");
      Q ins(h,
            "INSERT INTO watches(key, subtree, filter, token, owner, pid, start, uid)"
            " VALUES(?5, ?3, ?4, ?2, ?1, ?6, ?7, ?8)");
      if (!upd || !ins) {
        err = ERROR_REGISTRY_IO_FAILED;
      } else {
        upd.bindText(1, owner);
        upd.bindText(2, token);
        upd.bind(3, subtree ? 1 : 0);
        upd.bind(4, sqlite3_int64(filter & 0xF));
        int rc = upd.step();
        if (rc == SQLITE_DONE && sqlite3_changes(h.db()) == 0 && overWatchLimit(h, ctx)) {
          err = ERROR_NOT_ENOUGH_QUOTA;
        } else if (rc == SQLITE_DONE && sqlite3_changes(h.db()) == 0) {
          ins.bindText(1, owner);
          ins.bindText(2, token);
          ins.bind(3, subtree ? 1 : 0);
          ins.bind(4, sqlite3_int64(filter & 0xF));
          ins.bind(5, r.id);
          ins.bind(6, sqlite3_int64(pid));
          ins.bind(7, sqlite3_int64(start));
          ins.bind(8, sqlite3_int64(ctx ? ctx->uid : ::geteuid()));
          rc = ins.step();
          if (rc == SQLITE_DONE) watchAdded(h, r.id);
        }
        if (err == ERROR_SUCCESS) err = rc == SQLITE_DONE ? t.commit() : sqliteError(rc);
      }
    }
  }
  if (err == ERROR_SUCCESS && r.obj) ++r.obj->watches;
  return err;
}

// ---------------------------------------------------------------- security

LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, const Bytes& sd) {
  if (!info) return ERROR_INVALID_PARAMETER;
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;  // audit lists are not kept
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if ((info & DACL_SECURITY_INFORMATION) && !(r.access & WRITE_DAC)) return ERROR_ACCESS_DENIED;
  if ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) && !(r.access & WRITE_OWNER))
    return ERROR_ACCESS_DENIED;
  Descriptor given;
  if (!parseSelfRelative(sd, given)) return ERROR_INVALID_SECURITY_DESCR;
  if ((info & OWNER_SECURITY_INFORMATION) && !given.owner) return ERROR_INVALID_OWNER;
  std::vector<std::string> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    Hive& h = *r.hive;
    // A descriptor takes room as a value does: it may replace a smaller
    // one, and keeps the owner and group it does not set.
    const CallContext* ctx = callContext();
    if (LONG err = h.roomFor(sd.size() + 256, ctx)) return err;
    Txn t(h, true);
    if (!t.open) return t.error();
    Bytes stored;
    if (LONG err = keyRow(h, r.id, nullptr, &stored)) return err;
    Descriptor d;
    if (!stored.empty() && !parseSelfRelative(stored, d)) {
      markDamaged(h.file());
      return ERROR_REGISTRY_CORRUPT;
    }
    if (info & OWNER_SECURITY_INFORMATION) d.owner = given.owner;
    if (info & GROUP_SECURITY_INFORMATION) d.group = given.group;
    if (info & DACL_SECURITY_INFORMATION) {
      d.daclPresent = given.daclPresent;
      d.dacl = given.dacl;
      d.control = WORD((d.control & ~(SE_DACL_DEFAULTED | SE_DACL_PROTECTED)) |
                       (given.control & (SE_DACL_DEFAULTED | SE_DACL_PROTECTED)));
    }
    Bytes out = storedForm(d);
    // The key's bytes move to whoever set its access list last.
    Q q(h, "UPDATE keys SET sd = ?2, payer = ?3 WHERE id = ?1");
    if (!q) return ERROR_REGISTRY_IO_FAILED;
    q.bind(1, r.id);
    q.bind(2, out);
    q.bind(3, sqlite3_int64(ctx ? ctx->uid : ::geteuid()));
    if (int rc = q.step(); rc != SQLITE_DONE) return sqliteError(rc);
    if (LONG err = sharedQuota(h, ctx)) return err;
    if (LONG err = takeWatches(h, r.id, REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_CHANGE_ATTRIBUTES, tokens)) return err;
    if (LONG err = t.commit()) return err;
  }
  signal(tokens);
  return ERROR_SUCCESS;
}

LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, Bytes& rel) {
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  Ref r;
  if (LONG err = resolve(hKey, r)) return err;
  if (!(r.access & READ_CONTROL)) return ERROR_ACCESS_DENIED;
  Bytes stored;
  {
    std::lock_guard<std::recursive_mutex> lock(r.hive->mu);
    if (LONG err = keyRow(*r.hive, r.id, nullptr, &stored)) return err;
  }
  Descriptor d, out;
  if (!stored.empty() && !parseSelfRelative(stored, d)) {
    markDamaged(r.hive->file());
    return ERROR_REGISTRY_CORRUPT;
  }
  if (info & OWNER_SECURITY_INFORMATION) out.owner = d.owner;
  if (info & GROUP_SECURITY_INFORMATION) out.group = d.group;
  if (info & DACL_SECURITY_INFORMATION) {
    out.daclPresent = stored.empty() || d.daclPresent;
    out.dacl = d.dacl;
    out.control = WORD(d.control & (SE_DACL_DEFAULTED | SE_DACL_PROTECTED));
  }
  rel = toSelfRelative(out);
  return ERROR_SUCCESS;
}

}  // namespace qv::hive
