// The hive engine as the server runs it, called in this process under a
// caller's context: how long tree deletes take beside a large value, the
// keys a user may make, and what a full disk leaves a user and root.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "registry/hive.h"
#include "support/big_descriptor.h"
#include "support/scratch_dir.h"

namespace {

namespace hive = qv::hive;
using qv::adv::CallContext;
using qv::adv::ContextScope;

constexpr DWORD kLargest = 1u << 20;  // the largest value the server takes

// A part of a long delete handles at most 64 rows here, so that a few
// thousand rows go in many parts on any machine.
const bool kSmallParts = ::setenv("QV_SETTING_REGISTRY_ROWS_PER_PART", "64", 1) == 0;

class HiveEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    dir_ = scratch_.str();
  }
  // The mounts go first, so that the folder can go with the fixture.
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  // A caller whose hives are in `folder`: root, or a user with limits.
  CallContext caller(const std::string& folder, std::uint32_t uid, bool root) {
    CallContext c;
    c.token = root ? &rootToken_ : &userToken_;
    c.root = root;
    c.uid = uid;
    c.hive[0] = folder + "/machine.db";
    c.hive[1] = folder + "/config.db";
    c.hive[2] = folder + "/user-" + std::to_string(uid) + ".db";
    c.boot = "test-boot";
    c.rootOwner = "test:root";
    return c;
  }
  // A small file system of its own at `folder`.
  void mountSmall(const std::string& folder, const char* size) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: this one mounts a small file system";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, size), 0) << std::strerror(errno);
    mounts_.push_back(folder);
  }
  static std::uint64_t freeBytes(const std::string& folder) {
    struct statvfs fs {};
    return ::statvfs(folder.c_str(), &fs) == 0 ? std::uint64_t(fs.f_bavail) * fs.f_frsize : 0;
  }
  static std::uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }

  qvtest::ScratchDir scratch_{"qv-hive-"};
  std::string dir_;
  std::vector<std::string> mounts_;
  qv::adv::Token rootToken_ = qv::adv::tokenFor(0, 0, {});
  qv::adv::Token userToken_ = qv::adv::tokenFor(4242, 4242, {});
};

LONG setBig(HKEY key, const char16_t* name, BYTE fill) {
  std::vector<BYTE> big(kLargest, fill);
  return hive::setValue(key, name, REG_BINARY, big.data(), DWORD(big.size()));
}

std::u16string u16(int n) {
  const std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

LONG makeKey(HKEY parent, const std::u16string& path) {
  HKEY k = nullptr;
  LONG err = hive::createKey(parent, path.c_str(), nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (err == ERROR_SUCCESS) hive::closeKey(k);
  return err;
}

// A hive as the server made them before: each value kept inside the index
// of its key and name; "Kept", and `values` more of `bytes` each.
void makeEarlierHive(const std::string& file, int values = 0, std::size_t bytes = 0) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const char* sql =
      "PRAGMA page_size=1024; PRAGMA auto_vacuum=INCREMENTAL;"
      "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name BLOB NOT NULL,"
      " fold BLOB NOT NULL, boot TEXT, sd BLOB, class BLOB, mtime INTEGER NOT NULL DEFAULT 0);"
      "CREATE UNIQUE INDEX keys_child ON keys(parent, fold);"
      "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL,"
      " data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO vals VALUES(1, ?1, ?2, 4, x'2a000000')", -1, &st, nullptr), SQLITE_OK);
  const qv::adv::Bytes fold = qv::adv::foldKey(u"Kept"), name = qv::adv::toBytes(u"Kept");
  sqlite3_bind_blob(st, 1, fold.data(), int(fold.size()), SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, name.data(), int(name.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO vals VALUES(1, ?1, ?2, 3, zeroblob(?3))", -1, &st, nullptr), SQLITE_OK);
  for (int i = 0; i < values; ++i) {
    const qv::adv::Bytes f = qv::adv::foldKey(u"v" + u16(i)), n = qv::adv::toBytes(u"v" + u16(i));
    sqlite3_bind_blob(st, 1, f.data(), int(f.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, n.data(), int(n.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, sqlite3_int64(bytes));
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A delete of n keys costs n keys' work, whatever else the hive holds: a
// value of a megabyte beside them once made every key's delete read it.
// (Its time, with root's calls beside it, is measured on the machine
// server by HiveMultiUser.)
TEST_F(HiveEngine, ATreeDeleteBesideALargeValueReadsPagesForItsKeysOnly) {
  ASSERT_TRUE(kSmallParts);
  constexpr int kKeys = 2000;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "a hive made before" : "a new hive");
    const std::string folder = dir_ + (earlier ? "/earlier" : "/new");
    std::filesystem::create_directories(folder);
    CallContext ctx = caller(folder, 0, true);
    if (earlier) makeEarlierHive(ctx.hive[2]);
    ContextScope scope(&ctx);
    ASSERT_EQ(setBig(HKEY_CURRENT_USER, u"UnreadBig", 0x5A), ERROR_SUCCESS);
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(makeKey(HKEY_CURRENT_USER, u"Busy\\k" + u16(i)), ERROR_SUCCESS);
    // Counted in pages asked of the page cache, which the machine's load
    // leaves alone: a few per key, where each key once cost the value's
    // thousand.
    std::shared_ptr<hive::Hive> h;
    ASSERT_EQ(hive::hiveFor(HKEY_CURRENT_USER, h), ERROR_SUCCESS);
    int hits = 0, misses = 0, high = 0;
    sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 1);
    sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    ASSERT_EQ(hive::deleteTree(HKEY_CURRENT_USER, u"Busy"), ERROR_SUCCESS);
    sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
    sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
    EXPECT_LT(hits + misses, 20 * kKeys);
    HKEY gone = nullptr;
    EXPECT_EQ(hive::openKey(HKEY_CURRENT_USER, u"Busy", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    DWORD type = 0;
    qv::adv::Bytes data;
    ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"UnreadBig", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, qv::adv::Bytes(kLargest, 0x5A));
    if (earlier) {
      ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"kept", type, data), ERROR_SUCCESS);
      EXPECT_EQ(type, DWORD(REG_DWORD));
      EXPECT_EQ(data, (qv::adv::Bytes{0x2a, 0, 0, 0}));
    }
  }
}

// A user makes as many keys in a hive as its limit allows: in its own hive
// every key counts, in a shared one only those it made. Deleting gives them
// back; root has no limit.
TEST_F(HiveEngine, AUserMakesKeysUpToItsLimitInEachHive) {
  constexpr std::uint32_t kLimit = 20;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    const bool own = root == HKEY_CURRENT_USER;
    SCOPED_TRACE(own ? "the user's own hive" : "a shared hive");
    const std::string folder = dir_ + (own ? "/own" : "/shared");
    std::filesystem::create_directories(folder);
    // The same hive files for all three callers; an administrator's rights
    // in the shared hive, so that only the limit decides.
    CallContext first = caller(folder, 4242, false), second = caller(folder, 4343, false);
    CallContext admin = caller(folder, 0, true);
    for (CallContext* c : {&first, &second, &admin}) {
      c->hive[2] = folder + "/user.db";
      if (!own) c->token = &rootToken_;
      c->keyLimit = c->root ? 0 : kLimit;
    }
    {
      ContextScope scope(&first);
      ASSERT_EQ(makeKey(root, u"Mine\\a"), ERROR_SUCCESS);
      for (std::uint32_t i = 2; i < kLimit; ++i) ASSERT_EQ(makeKey(root, u"Mine\\k" + u16(int(i))), ERROR_SUCCESS) << i;
      EXPECT_EQ(makeKey(root, u"Mine\\OneTooMany"), ERROR_NOT_ENOUGH_QUOTA);
      // A path of several new keys is refused whole.
      EXPECT_EQ(makeKey(root, u"Mine\\x\\y"), ERROR_NOT_ENOUGH_QUOTA);
      HKEY none = nullptr;
      EXPECT_EQ(hive::openKey(root, u"Mine\\x", KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    }
    {
      ContextScope scope(&second);
      EXPECT_EQ(makeKey(root, u"Theirs"), own ? ERROR_NOT_ENOUGH_QUOTA : ERROR_SUCCESS);
    }
    {
      ContextScope scope(&admin);
      for (int i = 0; i < 30; ++i) ASSERT_EQ(makeKey(root, u"Roots\\k" + u16(i)), ERROR_SUCCESS);
    }
    {
      ContextScope scope(&first);
      ASSERT_EQ(hive::deleteKey(root, u"Mine\\a"), ERROR_SUCCESS);
      EXPECT_EQ(makeKey(root, u"Mine\\b"), own ? ERROR_NOT_ENOUGH_QUOTA : ERROR_SUCCESS);
      ASSERT_EQ(hive::deleteTree(root, u"Mine"), ERROR_SUCCESS);
      EXPECT_EQ(makeKey(root, u"Again\\a"), own ? ERROR_NOT_ENOUGH_QUOTA : ERROR_SUCCESS);
    }
    if (own) {
      ContextScope scope(&admin);
      ASSERT_EQ(hive::deleteTree(root, u"Roots"), ERROR_SUCCESS);
      ContextScope user(&first);
      EXPECT_EQ(makeKey(root, u"Again\\a"), ERROR_SUCCESS);
    }
  }
}

// Fills what is left of the disk under `folder` with a file of its own.
void fillDisk(const std::string& folder) {
  FILE* f = std::fopen((folder + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<char> block(64 << 10, 'F');
  std::setvbuf(f, nullptr, _IONBF, 0);
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  for (std::size_t n = 4096; n >= 1; n /= 2)
    while (std::fwrite(block.data(), 1, n, f) == n) {
    }
  std::fclose(f);
}

// On a small disk a user's megabyte values stop at its hive's quota, or
// where root's room would begin, and root still writes its largest value.
// Once the disk is full, even by someone else, the user's deletes go
// through, give the values' room back and cut the log back.
TEST_F(HiveEngine, LargeValuesStopShortOfRootsRoomAndAreDeletedOnAFullDisk) {
  struct Case {
    const char* name;
    std::uint64_t quota;
    LONG refused;
  };
  const Case cases[] = {
      {"the user's quota", 2u << 20, ERROR_NOT_ENOUGH_QUOTA},
      {"root's room", 64u << 20, ERROR_DISK_FULL},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/disk" + std::to_string(n++);
    mountSmall(folder, "size=8m");
    CallContext user = caller(folder, 4242, false), root = caller(folder, 0, true);
    user.hiveBytesLimit = c.quota;
    const std::string userHive = user.hive[2];
    std::vector<std::u16string> names;
    {
      ContextScope scope(&user);
      LONG err = ERROR_SUCCESS;
      while (names.size() < 10) {
        names.push_back(u"Big" + u16(int(names.size())));
        err = setBig(HKEY_CURRENT_USER, names.back().c_str(), 0x5A);
        if (err != ERROR_SUCCESS) break;
      }
      names.pop_back();
      EXPECT_EQ(err, c.refused);
      EXPECT_GE(names.size(), 1u);
      // The log is cut back as it goes and does not count.
      EXPECT_LE(fileSize(userHive), c.quota);
    }
    {
      ContextScope scope(&root);
      EXPECT_EQ(setBig(HKEY_LOCAL_MACHINE, u"RootsBig", 0xA5), ERROR_SUCCESS);
    }
    fillDisk(folder);
    {
      ContextScope scope(&user);
      for (const std::u16string& name : names)
        EXPECT_EQ(hive::deleteValue(HKEY_CURRENT_USER, name.c_str()), ERROR_SUCCESS);
    }
    EXPECT_LT(fileSize(userHive), 256u << 10);
    EXPECT_LT(fileSize(userHive + "-wal"), 64u << 10);
    EXPECT_GT(freeBytes(folder), names.size() << 20);
    {
      ContextScope scope(&root);
      const DWORD v = 7;
      EXPECT_EQ(hive::setValue(HKEY_LOCAL_MACHINE, u"After", REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                ERROR_SUCCESS);
    }
    std::filesystem::remove(folder + "/filler");
  }
}

// Rows written straight into the hive, in one transaction: a key of a
// hundred thousand values made call by call would take the test minutes.
// Returns the key's id.
sqlite3_int64 fillValues(HKEY root, const std::u16string& path, int n) {
  EXPECT_EQ(makeKey(root, path), ERROR_SUCCESS);
  std::shared_ptr<hive::Hive> h;
  EXPECT_EQ(hive::hiveFor(root, h), ERROR_SUCCESS);
  if (!h) return 0;
  sqlite3* db = h->db();
  sqlite3_stmt* st = nullptr;
  sqlite3_int64 id = 0;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent = 1 AND fold = ?1", -1, &st, nullptr), SQLITE_OK);
  const qv::adv::Bytes keyFold = qv::adv::foldKey(path);
  sqlite3_bind_blob(st, 1, keyFold.data(), int(keyFold.size()), SQLITE_STATIC);
  if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  EXPECT_NE(id, 0);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, 4, x'01000000')",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "v%07d", i);
    const std::u16string u(name, name + std::strlen(name));
    const qv::adv::Bytes fold = qv::adv::foldKey(u), bytes = qv::adv::toBytes(u);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_blob(st, 2, fold.data(), int(fold.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  return id;
}

// Pages the hive's connection asked of its cache while `call` ran: a count
// the machine's load leaves alone.
template <class Call>
int pagesOf(HKEY root, Call call) {
  std::shared_ptr<hive::Hive> h;
  if (hive::hiveFor(root, h) != ERROR_SUCCESS) return -1;
  int hits = 0, misses = 0, high = 0;
  sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 1);
  sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
  call();
  sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
  sqlite3_db_status(h->db(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
  return hits + misses;
}

// A listing by index answers each index with the entry in that place of
// the names' order, however the calls jump about and whatever is added
// and deleted between them, for subkeys and values alike; the counts say
// how many there are.
TEST_F(HiveEngine, ListingsAnswerEachIndexWithThatPlaceOfTheNamesOrderThroughWrites) {
  for (const bool values : {true, false}) {
    SCOPED_TRACE(values ? "values" : "subkeys");
    const std::string folder = dir_ + (values ? "/values" : "/subkeys");
    std::filesystem::create_directories(folder);
    CallContext ctx = caller(folder, 0, true);
    ContextScope scope(&ctx);
    HKEY key = nullptr;
    ASSERT_EQ(hive::createKey(HKEY_CURRENT_USER, u"L", nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::map<qv::adv::Bytes, std::u16string> model;  // by folded name, as listed
    std::mt19937 rng(7);
    const auto add = [&](const std::u16string& name) {
      if (values) {
        const DWORD v = 1;
        ASSERT_EQ(hive::setValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
      } else {
        ASSERT_EQ(makeKey(key, name), ERROR_SUCCESS);
      }
      model.emplace(qv::adv::foldKey(name), name);
    };
    const auto remove = [&](std::size_t place) {
      auto it = std::next(model.begin(), std::ptrdiff_t(place));
      if (values)
        ASSERT_EQ(hive::deleteValue(key, it->second), ERROR_SUCCESS);
      else
        ASSERT_EQ(hive::deleteKey(key, it->second.c_str()), ERROR_SUCCESS);
      model.erase(it);
    };
    // Mixed case, so that the order is of the folded names.
    const auto randomName = [&] {
      std::u16string name = rng() % 2 ? u"Entry" : u"eNTRY";
      return name + u16(int(rng() % 100000));
    };
    const auto check = [&](std::size_t place) {
      qv::adv::Entry e;
      const LONG err = values ? hive::enumValue(key, DWORD(place), e) : hive::enumKey(key, DWORD(place), e);
      if (place >= model.size()) {
        EXPECT_EQ(err, ERROR_NO_MORE_ITEMS) << place;
        return;
      }
      ASSERT_EQ(err, ERROR_SUCCESS) << place;
      EXPECT_EQ(e.name, std::next(model.begin(), std::ptrdiff_t(place))->second) << place;
    };
    while (model.size() < 700) add(randomName());
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
      switch (rng() % 5) {
        case 0:  // a run in order from anywhere, past the end at times
          for (std::size_t i = rng() % (model.size() + 2), n = 1 + rng() % 40; n--; ++i) check(i);
          break;
        case 1:  // a run backwards
          for (std::size_t i = rng() % model.size(), n = 1 + rng() % 20; n-- && i > 0; --i) check(i);
          break;
        case 2:
          add(randomName());
          break;
        case 3:
          remove(rng() % model.size());
          break;
        default:
          check(rng() % model.size());
      }
    }
    qv::adv::Info info;
    ASSERT_EQ(hive::queryInfo(key, info), ERROR_SUCCESS);
    EXPECT_EQ(values ? info.values : info.subKeys, model.size());
    hive::closeKey(key);
  }
}

// A key's counts and longest name, class and data are kept through every
// write: the longest stay while any entry is left, and go with the last.
// A hive of the earlier layout is counted when it is opened.
TEST_F(HiveEngine, CountsAndLongestEntriesAreKeptThroughWritesAndOpenings) {
  CallContext ctx = caller(dir_, 0, true);
  makeEarlierHive(ctx.hive[2]);
  ContextScope scope(&ctx);
  qv::adv::Info info;
  ASSERT_EQ(hive::queryInfo(HKEY_CURRENT_USER, info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 1u);
  EXPECT_EQ(info.maxValueNameLen, 4u);  // "Kept"
  EXPECT_EQ(info.maxValueLen, 4u);
  HKEY key = nullptr;
  ASSERT_EQ(hive::createKey(HKEY_CURRENT_USER, u"C", nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  HKEY sub = nullptr;
  ASSERT_EQ(hive::createKey(key, u"Classed", u"TwelveChars.", 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  hive::closeKey(sub);
  ASSERT_EQ(makeKey(key, u"LongestSubkeyName"), ERROR_SUCCESS);
  ASSERT_EQ(makeKey(key, u"Volatile\\Below"), ERROR_SUCCESS);
  const std::vector<BYTE> data(300, 1);
  ASSERT_EQ(hive::setValue(key, u"a", REG_BINARY, data.data(), 10), ERROR_SUCCESS);
  ASSERT_EQ(hive::setValue(key, u"TheLongestName", REG_BINARY, data.data(), 20), ERROR_SUCCESS);
  ASSERT_EQ(hive::setValue(key, u"a", REG_BINARY, data.data(), 300), ERROR_SUCCESS);  // grows
  ASSERT_EQ(hive::setValue(key, u"b", REG_BINARY, data.data(), 5), ERROR_SUCCESS);
  struct Expected {
    const char* after;
    DWORD subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen;
  };
  const auto expect = [&](const Expected& x) {
    SCOPED_TRACE(x.after);
    qv::adv::Info i;
    ASSERT_EQ(hive::queryInfo(key, i), ERROR_SUCCESS);
    EXPECT_EQ(i.subKeys, x.subKeys);
    EXPECT_EQ(i.maxSubKeyLen, x.maxSubKeyLen);
    EXPECT_EQ(i.maxClassLen, x.maxClassLen);
    EXPECT_EQ(i.values, x.values);
    EXPECT_EQ(i.maxValueNameLen, x.maxValueNameLen);
    EXPECT_EQ(i.maxValueLen, x.maxValueLen);
  };
  expect({"the writes", 3, 17, 12, 3, 14, 300});
  ASSERT_EQ(hive::deleteValue(key, u"a"), ERROR_SUCCESS);
  ASSERT_EQ(hive::deleteKey(key, u"LongestSubkeyName"), ERROR_SUCCESS);
  expect({"the longest deleted", 2, 17, 12, 2, 14, 300});
  ASSERT_EQ(hive::deleteValue(key, u"b"), ERROR_SUCCESS);
  ASSERT_EQ(hive::deleteValue(key, u"TheLongestName"), ERROR_SUCCESS);
  ASSERT_EQ(hive::deleteTree(key, u"Volatile"), ERROR_SUCCESS);
  ASSERT_EQ(hive::deleteKey(key, u"Classed"), ERROR_SUCCESS);
  expect({"all deleted", 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(hive::setValue(key, u"c", REG_BINARY, data.data(), 1), ERROR_SUCCESS);
  ASSERT_EQ(makeKey(key, u"Tree\\x\\y"), ERROR_SUCCESS);
  ASSERT_EQ(hive::deleteTree(key, nullptr), ERROR_SUCCESS);
  expect({"a tree delete of the key's own", 0, 0, 0, 0, 0, 0});
  // Volatile keys go at a new boot, off their parent's count.
  HKEY vol = nullptr;
  ASSERT_EQ(hive::createKey(key, u"Gone", nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, nullptr),
            ERROR_SUCCESS);
  hive::closeKey(vol);
  ASSERT_EQ(makeKey(key, u"Stays"), ERROR_SUCCESS);
  hive::closeKey(key);
  CallContext later = ctx;
  later.boot = "test-boot-2";
  ContextScope again(&later);
  ASSERT_EQ(hive::openKey(HKEY_CURRENT_USER, u"C", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  expect({"a new boot", 1, 5, 0, 0, 0, 0});
  hive::closeKey(key);
}

// Listing at the last index of a large key and counting its entries cost
// what they cost at the first: no call walks or counts the key's rows.
TEST_F(HiveEngine, ListingAndCountingCostTheSameAtAnyIndex) {
  constexpr int kValues = 20000;
  CallContext ctx = caller(dir_, 0, true);
  ContextScope scope(&ctx);
  fillValues(HKEY_CURRENT_USER, u"Many", kValues);
  HKEY key = nullptr;
  ASSERT_EQ(hive::openKey(HKEY_CURRENT_USER, u"Many", KEY_READ, &key), ERROR_SUCCESS);
  qv::adv::Entry e;
  int first = pagesOf(HKEY_CURRENT_USER, [&] { ASSERT_EQ(hive::enumValue(key, 0, e), ERROR_SUCCESS); });
  // A walk through in order: each call as cheap as the first.
  int worst = 0;
  for (DWORD i = 1; i < kValues; ++i) {
    worst = std::max(worst, pagesOf(HKEY_CURRENT_USER, [&] { ASSERT_EQ(hive::enumValue(key, i, e), ERROR_SUCCESS); }));
    if (HasFailure()) break;
  }
  EXPECT_EQ(e.name, u"v0019999");
  // Index-only pages of the key hold a few dozen entries each: a walk from
  // the first to the last would be hundreds.
  EXPECT_LE(worst, first + 20);
  EXPECT_LE(pagesOf(HKEY_CURRENT_USER, [&] { hive::enumValue(key, kValues - 1, e); }), first + 20);
  EXPECT_EQ(hive::enumValue(key, kValues, e), ERROR_NO_MORE_ITEMS);
  qv::adv::Info info;
  EXPECT_LE(pagesOf(HKEY_CURRENT_USER, [&] { ASSERT_EQ(hive::queryInfo(key, info), ERROR_SUCCESS); }), first + 20);
  EXPECT_EQ(info.values, DWORD(kValues));
  hive::closeKey(key);
}

// A key of many values goes from sight at once and its values a part at a
// time, other calls answered between the parts, as a tree delete's; a key
// left so by a stopped server is gone at the next opening. Clearing a
// key's own values in a tree delete goes in parts too.
TEST_F(HiveEngine, ADeleteOfManyValuesGoesInParts) {
  ASSERT_TRUE(kSmallParts);
  constexpr int kValues = 3000;  // far more than one part deletes
  struct Case {
    const char* name;
    bool tree;      // a tree delete of the key's own values, else a delete of the key
    bool finished;  // else the server stops before the end
  };
  const Case cases[] = {{"a key's delete", false, true},
                        {"a delete that a stop cuts short", false, false},
                        {"a tree delete of the key's values", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/case" + std::to_string(n++);
    std::filesystem::create_directories(folder);
    CallContext ctx = caller(folder, 0, true);
    ContextScope scope(&ctx);
    const sqlite3_int64 id = fillValues(HKEY_CURRENT_USER, u"Many", kValues);
    ASSERT_EQ(makeKey(HKEY_CURRENT_USER, u"Other"), ERROR_SUCCESS);
    HKEY held = nullptr;
    ASSERT_EQ(hive::openKey(HKEY_CURRENT_USER, u"Many", KEY_ALL_ACCESS, &held), ERROR_SUCCESS);
    hive::TreeWork work;
    LONG err =
        c.tree ? hive::startDeleteTree(held, nullptr, work) : hive::startDeleteKey(HKEY_CURRENT_USER, u"Many", work);
    ASSERT_EQ(err, ERROR_IO_PENDING);
    qv::adv::Info info;
    DWORD type = 0;
    qv::adv::Bytes data;
    if (!c.tree) {
      HKEY gone = nullptr;
      EXPECT_EQ(hive::openKey(HKEY_CURRENT_USER, u"Many", KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(hive::getValue(held, u"v0002999", type, data), ERROR_KEY_DELETED);
      ASSERT_EQ(hive::queryInfo(HKEY_CURRENT_USER, info), ERROR_SUCCESS);
      EXPECT_EQ(info.subKeys, 1u);
    }
    if (!c.finished) {
      work.reset();
      hive::closeKey(held);
      CallContext later = ctx;
      later.boot = "test-boot-2";
      ContextScope again(&later);
      ASSERT_EQ(hive::queryInfo(HKEY_CURRENT_USER, info), ERROR_SUCCESS);
      EXPECT_EQ(info.subKeys, 1u);
      std::shared_ptr<hive::Hive> h;
      ASSERT_EQ(hive::hiveFor(HKEY_CURRENT_USER, h), ERROR_SUCCESS);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(
          sqlite3_prepare_v2(
              h->db(), "SELECT (SELECT count(*) FROM vals WHERE key = ?1) + (SELECT count(*) FROM keys WHERE id = ?1)",
              -1, &st, nullptr),
          SQLITE_OK);
      sqlite3_bind_int64(st, 1, id);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(st, 0), 0);
      sqlite3_finalize(st);
      continue;
    }
    int parts = 1;
    while (err == ERROR_IO_PENDING) {
      // Others' calls between the parts.
      const DWORD v = DWORD(parts);
      ASSERT_EQ(hive::setValue(HKEY_CURRENT_USER, u"Between", REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                ERROR_SUCCESS);
      ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"Between", type, data), ERROR_SUCCESS);
      err = hive::continueDeleteTree(work);
      ++parts;
    }
    EXPECT_EQ(err, ERROR_SUCCESS);
    EXPECT_GT(parts, 2);
    qv::adv::Entry e;
    if (c.tree) {
      ASSERT_EQ(hive::queryInfo(held, info), ERROR_SUCCESS);
      EXPECT_EQ(info.values, 0u);
      EXPECT_EQ(hive::enumValue(held, 0, e), ERROR_NO_MORE_ITEMS);
    } else {
      EXPECT_EQ(hive::enumValue(held, 0, e), ERROR_KEY_DELETED);
    }
    hive::closeKey(held);
  }
}

}  // namespace

namespace {

// What each kind of store in the quota test stores.
struct Payload {
  qv::adv::Bytes sd;
  std::u16string cls;
  std::vector<BYTE> data;
};

LONG makeKeyWith(const std::u16string& path, const WCHAR* cls, const qv::adv::Bytes* sd, HKEY* out) {
  return hive::createKey(HKEY_CURRENT_USER, path.c_str(), cls, 0, KEY_ALL_ACCESS, sd, out, nullptr);
}

}  // namespace

// Whatever a user's call stores counts toward its hive's quota: values,
// classes, and descriptors given with a new key or set on one later. What
// counts is what the hive holds: once the user deletes it all, the file is
// small again, its log cut back, and as much fits again.
TEST_F(HiveEngine, EveryByteAUserStoresCountsAndDeletingGivesTheRoomBack) {
  constexpr std::uint64_t kQuota = 1u << 20;
  const Payload payload{qv::test::bigDescriptor(userToken_.user, 60000, true), std::u16string(16000, u'c'),
                        std::vector<BYTE>(60000, 0x5A)};
  using Store = LONG (*)(const std::u16string&, const Payload&);
  struct Case {
    const char* name;
    Store store;
    bool keysFirst;  // the keys are made before anything is stored in them
  };
  const Case cases[] = {
      {"values",
       [](const std::u16string& path, const Payload& p) {
         HKEY k = nullptr;
         LONG err = makeKeyWith(path, nullptr, nullptr, &k);
         if (err == ERROR_SUCCESS) err = hive::setValue(k, u"v", REG_BINARY, p.data.data(), DWORD(p.data.size()));
         if (k) hive::closeKey(k);
         return err;
       },
       false},
      {"classes",
       [](const std::u16string& path, const Payload& p) {
         HKEY k = nullptr;
         LONG err = makeKeyWith(path, p.cls.c_str(), nullptr, &k);
         if (k) hive::closeKey(k);
         return err;
       },
       false},
      {"descriptors of new keys",
       [](const std::u16string& path, const Payload& p) {
         HKEY k = nullptr;
         LONG err = makeKeyWith(path, nullptr, &p.sd, &k);
         if (k) hive::closeKey(k);
         return err;
       },
       false},
      {"descriptors set later",
       [](const std::u16string& path, const Payload& p) {
         HKEY k = nullptr;
         LONG err = hive::openKey(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, &k);
         if (err == ERROR_SUCCESS) err = hive::setKeySecurity(k, DACL_SECURITY_INFORMATION, p.sd);
         if (k) hive::closeKey(k);
         return err;
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/stored" + std::to_string(n++);
    std::filesystem::create_directories(folder);
    CallContext user = caller(folder, 4242, false);
    user.hiveBytesLimit = kQuota;
    ContextScope scope(&user);
    std::shared_ptr<hive::Hive> h;
    ASSERT_EQ(hive::hiveFor(HKEY_CURRENT_USER, h), ERROR_SUCCESS);
    const auto fill = [&](int& stored) {
      for (int i = 0; c.keysFirst && i < 200; ++i)
        ASSERT_EQ(makeKey(HKEY_CURRENT_USER, u"Stored\\k" + u16(i)), ERROR_SUCCESS);
      LONG err = ERROR_SUCCESS;
      for (; stored < 200; ++stored)
        if ((err = c.store(u"Stored\\k" + u16(stored), payload)) != ERROR_SUCCESS) break;
      EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
      EXPECT_STREQ(hive::limitMet(), "kernel.max_hive_bytes_per_user");
      // Up to the quota, and no further.
      EXPECT_LE(h->bytesStored(), kQuota);
      EXPECT_GT(h->bytesStored(), kQuota - 3 * payload.data.size());
      EXPECT_LE(fileSize(user.hive[2]), kQuota + (256u << 10));
    };
    int first = 0;
    fill(first);
    EXPECT_GE(first, 8);
    ASSERT_EQ(hive::deleteTree(HKEY_CURRENT_USER, u"Stored"), ERROR_SUCCESS);
    EXPECT_LT(fileSize(user.hive[2]), 384u << 10);
    EXPECT_LE(fileSize(user.hive[2] + "-wal"), 1u << 20);
    int again = 0;
    fill(again);
    EXPECT_GE(again, first - 1);
  }
}

// After a restart on a disk left full, even of the reserve's room, each
// caller still opens its hives, reads them, and deletes from them.
TEST_F(HiveEngine, AfterARestartOnAFullDiskHivesAreOpenedAndRead) {
  const std::string folder = dir_ + "/full";
  mountSmall(folder, "size=8m");
  CallContext root = caller(folder, 0, true), user = caller(folder, 4242, false);
  user.hiveBytesLimit = 1u << 20;
  const DWORD kept = 42;
  const std::pair<CallContext*, HKEY> callers[] = {{&root, HKEY_LOCAL_MACHINE}, {&user, HKEY_CURRENT_USER}};
  for (auto [ctx, key] : callers) {
    ContextScope scope(ctx);
    ASSERT_EQ(hive::setValue(key, u"Kept", REG_DWORD, reinterpret_cast<const BYTE*>(&kept), 4), ERROR_SUCCESS);
    ASSERT_EQ(hive::setValue(key, u"Gone", REG_DWORD, reinterpret_cast<const BYTE*>(&kept), 4), ERROR_SUCCESS);
  }
  fillDisk(folder);
  for (auto [ctx, key] : callers) {
    SCOPED_TRACE(ctx->root ? "root" : "a user");
    ctx->boot = "after-restart";
    ContextScope scope(ctx);
    HKEY k = nullptr;
    ASSERT_EQ(hive::openKey(key, nullptr, KEY_READ, &k), ERROR_SUCCESS);
    hive::closeKey(k);
    DWORD type = 0;
    qv::adv::Bytes data;
    ASSERT_EQ(hive::getValue(key, u"Kept", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (qv::adv::Bytes{42, 0, 0, 0}));
    EXPECT_EQ(hive::deleteValue(key, u"Gone"), ERROR_SUCCESS);
  }
}

// A hive made before has its values moved out of their index only when the
// disk has room for the move beside the reserve; done or put off, the log
// is cut back, the reserve is in place, and the values read the same. Put
// off, it is done at an opening that finds the room.
TEST_F(HiveEngine, AnEarlierHiveIsConvertedOnlyWithRoomAndKeepsTheReserve) {
  constexpr int kValues = 40;
  constexpr std::size_t kBytes = 100000;
  struct Case {
    const char* name;
    std::uint64_t leftFree;  // 0: the disk as it is
    bool converted;
  };
  const Case cases[] = {
      {"room for it", 0, true},
      {"too little room", 6u << 20, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/convert" + std::to_string(n++);
    mountSmall(folder, "size=24m");
    CallContext user = caller(folder, 4242, false);
    makeEarlierHive(user.hive[2], kValues, kBytes);
    const std::uint64_t before = fileSize(user.hive[2]);
    if (c.leftFree) {
      FILE* f = std::fopen((folder + "/filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::vector<char> block(freeBytes(folder) - c.leftFree, 'F');
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
      std::fclose(f);
    }
    const auto check = [&](bool converted) {
      ContextScope scope(&user);
      DWORD type = 0;
      qv::adv::Bytes data;
      ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"v39", type, data), ERROR_SUCCESS);
      EXPECT_EQ(data, qv::adv::Bytes(kBytes, 0));
      ASSERT_EQ(hive::getValue(HKEY_CURRENT_USER, u"Kept", type, data), ERROR_SUCCESS);
      EXPECT_EQ(data, (qv::adv::Bytes{42, 0, 0, 0}));
      std::shared_ptr<hive::Hive> h;
      ASSERT_EQ(hive::hiveFor(HKEY_CURRENT_USER, h), ERROR_SUCCESS);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(h->db(), "SELECT sql FROM sqlite_master WHERE name = 'vals'", -1, &st, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      EXPECT_EQ(sql.find("WITHOUT ROWID") == std::string::npos, converted) << sql;
      EXPECT_GE(fileSize(folder + "/.reserve"), kLargest);
      EXPECT_LE(fileSize(user.hive[2] + "-wal"), 1u << 20);
      EXPECT_LE(fileSize(user.hive[2]), before + before / 8);
    };
    check(c.converted);
    if (!c.converted) {
      std::filesystem::remove(folder + "/filler");
      user.boot = "after-restart";
      check(true);
    }
    if (c.leftFree) {
      EXPECT_GE(freeBytes(folder), 2u * kLargest);
    }
  }
}

namespace {

// A descriptor that lets every signed-in user do anything to a key and the
// keys made below it.
qv::adv::Bytes everyUsersDescriptor() { return qv::test::bigDescriptor(qv::adv::makeSid(5, {11}), 64, false); }

LONG storeIn(const std::u16string& path, const WCHAR* cls, const qv::adv::Bytes* sd, const std::vector<BYTE>* data) {
  HKEY k = nullptr;
  LONG err = hive::createKey(HKEY_LOCAL_MACHINE, path.c_str(), cls, 0, KEY_ALL_ACCESS, sd, &k, nullptr);
  if (err == ERROR_SUCCESS && data) err = hive::setValue(k, u"v", REG_BINARY, data->data(), DWORD(data->size()));
  if (k) hive::closeKey(k);
  return err;
}

}  // namespace

// What an ordinary user stores in the machine's shared hive counts toward
// its limit there, whatever it stores: it stops with 1816 naming the limit,
// while another user and root still write; deleting gives the room back.
TEST_F(HiveEngine, WhatAUserStoresInTheMachineHiveCountsTowardItsLimitThere) {
  constexpr std::uint64_t kLimit = 512u << 10;
  const qv::adv::Bytes sd = qv::test::bigDescriptor(userToken_.user, 60000, false);
  const std::u16string cls(16000, u'c');
  const std::vector<BYTE> data(60000, 0x5A);
  struct Case {
    const char* name;
    const WCHAR* cls;
    const qv::adv::Bytes* sd;
    const std::vector<BYTE>* data;
    std::size_t bytes;  // what one store holds
    bool earlier;       // in a hive of the earlier layout, converted when opened
  };
  const Case cases[] = {
      {"values", nullptr, nullptr, &data, data.size(), false},
      {"classes", cls.c_str(), nullptr, nullptr, cls.size() * 2, false},
      {"access lists", nullptr, &sd, nullptr, sd.size(), false},
      {"values in a converted hive", nullptr, nullptr, &data, data.size(), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/shared" + std::to_string(n++);
    std::filesystem::create_directories(folder);
    CallContext root = caller(folder, 0, true), user = caller(folder, 4242, false), other = caller(folder, 4343, false);
    user.sharedHiveBytesLimit = other.sharedHiveBytesLimit = kLimit;
    if (c.earlier) makeEarlierHive(root.hive[0], 3, 100000);
    const qv::adv::Bytes open = everyUsersDescriptor();
    {
      ContextScope scope(&root);
      ASSERT_EQ(storeIn(u"Shared", nullptr, &open, nullptr), ERROR_SUCCESS);
    }
    const auto fill = [&] {
      ContextScope scope(&user);
      std::size_t stored = 0;
      LONG err = ERROR_SUCCESS;
      while (stored < 100 && (err = storeIn(u"Shared\\Mine\\k" + u16(int(stored)), c.cls, c.sd, c.data)) == 0) ++stored;
      EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
      EXPECT_STREQ(hive::limitMet(), "kernel.max_shared_hive_bytes_per_user");
      // Up to the limit, and no further.
      EXPECT_LE(stored * c.bytes, kLimit);
      EXPECT_GT((stored + 2) * c.bytes, kLimit);
      // A refused key is not made.
      HKEY k = nullptr;
      if (!c.data) {
        EXPECT_EQ(hive::openKey(HKEY_LOCAL_MACHINE, (u"Shared\\Mine\\k" + u16(int(stored))).c_str(), KEY_READ, &k),
                  ERROR_FILE_NOT_FOUND);
      }
      return stored;
    };
    const std::size_t first = fill();
    {
      ContextScope scope(&other);
      EXPECT_EQ(storeIn(u"Shared\\Others", c.cls, c.sd, c.data), ERROR_SUCCESS);
    }
    {
      // Root is not limited: more than the limit, twice over.
      ContextScope scope(&root);
      EXPECT_EQ(setBig(HKEY_LOCAL_MACHINE, u"RootsBig", 0xA5), ERROR_SUCCESS);
      EXPECT_EQ(setBig(HKEY_LOCAL_MACHINE, u"RootsBig2", 0xA5), ERROR_SUCCESS);
    }
    {
      ContextScope scope(&user);
      ASSERT_EQ(hive::deleteTree(HKEY_LOCAL_MACHINE, u"Shared\\Mine"), ERROR_SUCCESS);
    }
    EXPECT_EQ(fill(), first);
  }
}

// A value is charged to whoever wrote it last: overwritten by another
// user, it leaves its first writer room and takes up the other's.
TEST_F(HiveEngine, AValueOverwrittenByAnotherUserMovesToThatUsersAccount) {
  constexpr std::uint64_t kLimit = 256u << 10;
  const std::string folder = dir_ + "/moved";
  std::filesystem::create_directories(folder);
  CallContext root = caller(folder, 0, true), first = caller(folder, 4242, false), second = caller(folder, 4343, false);
  first.sharedHiveBytesLimit = second.sharedHiveBytesLimit = kLimit;
  const qv::adv::Bytes open = everyUsersDescriptor();
  {
    ContextScope scope(&root);
    ASSERT_EQ(storeIn(u"Shared", nullptr, &open, nullptr), ERROR_SUCCESS);
  }
  const std::vector<BYTE> data(100000, 0x5A);
  const auto set = [&](CallContext& who, const char16_t* name) {
    ContextScope scope(&who);
    HKEY k = nullptr;
    LONG err = hive::openKey(HKEY_LOCAL_MACHINE, u"Shared", KEY_ALL_ACCESS, &k);
    if (err == ERROR_SUCCESS) err = hive::setValue(k, name, REG_BINARY, data.data(), DWORD(data.size()));
    if (k) hive::closeKey(k);
    return err;
  };
  EXPECT_EQ(set(first, u"A"), ERROR_SUCCESS);
  EXPECT_EQ(set(first, u"B"), ERROR_SUCCESS);
  EXPECT_EQ(set(first, u"C"), ERROR_NOT_ENOUGH_QUOTA);
  // The second user takes "A" over: the first has room for "C" now.
  EXPECT_EQ(set(second, u"A"), ERROR_SUCCESS);
  EXPECT_EQ(set(first, u"C"), ERROR_SUCCESS);
  // The second user pays for "A" and one more.
  EXPECT_EQ(set(second, u"D"), ERROR_SUCCESS);
  EXPECT_EQ(set(second, u"E"), ERROR_NOT_ENOUGH_QUOTA);
  // A refused overwrite leaves the value as it was, and its charge.
  EXPECT_EQ(set(first, u"A"), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(set(second, u"E"), ERROR_NOT_ENOUGH_QUOTA);
}
