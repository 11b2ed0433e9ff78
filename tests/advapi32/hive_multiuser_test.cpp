// Root and an ordinary user on one machine server: what the user does in
// its own hive, however large, leaves root served and room on the disk.
// Needs root, to drop a child to the user: QV_TEST_USER names it (CI makes
// one for the run), else "nobody".
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "advapi32/machine_server.h"
#include "qv/objproto.h"
#include "qv/registry_security.h"
#include "support/big_descriptor.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "win32/advapi32.h"
#include "win32/kernel32.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

namespace {

using Clock = std::chrono::steady_clock;

using Settings = std::vector<std::pair<std::string, std::string>>;

std::u16string u16(std::size_t n) {
  const std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// What the test's processes tell each other.
struct Shared {
  std::atomic<int> phase;
  std::atomic<std::int64_t> worstRoundTripUs;
  std::atomic<std::int64_t> deleteUs;
  // Root's calls sent after the user's delete went out and answered
  // before it came back.
  std::atomic<int> answeredDuring;
  std::atomic<int> values;
  std::atomic<std::int64_t> listed;     // the hammering processes' calls
  std::atomic<std::int64_t> rootCalls;  // root's, while they hammer
  std::atomic<int> deleting;            // the user's delete is under way
  std::atomic<int> answeredMidDelete;   // another call answered meanwhile
  std::atomic<std::int64_t> worstMidDeleteUs;
  std::atomic<std::int64_t> made;  // keys or values the user made so far
  std::atomic<int> partial;        // the user saw its tree part deleted
};

class HiveMultiUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run a second user";
    const passwd* pw = qvtest::ordinaryUser();
    ASSERT_NE(pw, nullptr) << "no such user";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    ::chmod(dir_.c_str(), 0755);
    // A delete a row a part takes seconds, longer under the sanitizers on a
    // busy machine: the clients wait for it as long as only a hang lasts.
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300000", 1);
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    shared_ = new (mem) Shared{};
  }
  void TearDown() override {
    if (HasFailure() && shared_)
      std::printf(
          "where the processes got to: phase %d; the user made %lld keys or values; %lld listings; root's calls %lld "
          "while hammered, %d during the delete; the delete under way: %d\n",
          shared_->phase.load(), static_cast<long long>(shared_->made.load()),
          static_cast<long long>(shared_->listed.load()), static_cast<long long>(shared_->rootCalls.load()),
          shared_->answeredDuring.load(), shared_->deleting.load());
    server_.stop();
    ::unsetenv("QV_SETTING_KERNEL_SERVER");
    ::unsetenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS");
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    if (shared_) ::munmap(shared_, sizeof(Shared));
  }
  // A machine server of the test's own, its hives in `registry`.
  void start(const std::string& registry, const Settings& settings) {
    for (const auto& [key, value] : settings) ::setenv(key.c_str(), value.c_str(), 1);
    const bool started = server_.start(dir_ + "/objserver.sock", registry);
    for (const auto& [key, value] : settings) ::unsetenv(key.c_str());
    ASSERT_TRUE(started);
    ::setenv("QV_SETTING_KERNEL_SERVER", server_.socket().c_str(), 1);
  }
  void mountSmall(const std::string& folder, const char* size) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, size), 0) << std::strerror(errno);
    mounts_.push_back(folder);
  }
  pid_t asUser(const std::function<void()>& body) { return as(uid_, gid_, body); }
  pid_t as(uid_t uid, gid_t gid, const std::function<void()>& body) {
    return qvtest::spawn([=] {
      ASSERT_TRUE(qvtest::becomeUser(uid, gid));
      ::setenv("HOME", "/nonexistent", 1);
      body();
    });
  }
  // Root's calls, one after another, from phase 1 until phase `until`:
  // `note` gets the phase each was sent in, the phase it was answered in,
  // and its round trip in microseconds.
  pid_t rootProbe(int until, std::function<void(int, int, std::int64_t)> note) {
    Shared* shared = shared_;
    return qvtest::spawn([shared, until, note] {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      DWORD v = 1;
      ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
      shared->phase = std::max(shared->phase.load(), 1);
      while (shared->phase.load() < until) {
        const int sentIn = shared->phase.load();
        const auto t0 = Clock::now();
        DWORD size = sizeof v;
        ASSERT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
        const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        note(sentIn, shared->phase.load(), us);
      }
      RegCloseKey(key);
    });
  }
  void waitFor(int phase) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (shared_->phase.load() < phase && Clock::now() < until) Sleep(1);
    ASSERT_GE(shared_->phase.load(), phase);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Under /tmp, where the second user reaches it (made 0755 in SetUp).
  qvtest::ScratchDir scratch_{"qv-hivemu-", "/tmp"};
  const std::string& dir_ = scratch_.str();
  std::vector<std::string> mounts_;
  Shared* shared_ = nullptr;
  qvtest::MachineServer server_;
};

// A part of a long delete handles one row here, so that a tree of
// thousands of keys goes in thousands of parts on any machine, as one of
// hundreds of thousands does with the usual parts: long enough for the
// other processes to be served while it is under way, however busy the
// machine.
const std::pair<std::string, std::string> kSmallParts{"QV_SETTING_REGISTRY_ROWS_PER_PART", "1"};

// The user's tree delete beside a megabyte value at its hive's root costs
// only its keys, and root's calls meanwhile are answered between its parts:
// while another process of the user sees the tree part deleted. The user
// makes keys up to its limit and no further.
TEST_F(HiveMultiUser, ALongDeleteOfTheUsersHoldsRootUpNoLonger) {
  constexpr std::size_t kLimit = 3100;
  start(dir_ + "/registry", {{"QV_SETTING_KERNEL_MAX_KEYS_PER_USER", std::to_string(kLimit)}, kSmallParts});
  for (const std::size_t keys : {std::size_t(1000), std::size_t(3000)}) {
    SCOPED_TRACE(std::to_string(keys) + " keys");
    shared_->phase = 0;
    shared_->worstRoundTripUs = 0;
    shared_->answeredDuring = 0;
    shared_->made = shared_->partial = shared_->deleting = 0;
    Shared* shared = shared_;
    // Root's calls, one after another, until the user's delete is done.
    const pid_t root = rootProbe(4, [shared](int sentIn, int answeredIn, std::int64_t us) {
      if (sentIn == 3 && answeredIn == 3 && shared->partial.load()) {
        ++shared->answeredDuring;
        if (us > shared->worstRoundTripUs.load()) shared->worstRoundTripUs = us;
      }
    });
    const pid_t user = asUser([shared, keys] {
      std::vector<BYTE> big(1u << 20, 0x5A);
      ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"UnreadBig", 0, REG_BINARY, big.data(), DWORD(big.size())),
                ERROR_SUCCESS);
      for (std::size_t i = 0; i < keys; ++i) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Busy\\k" + u16(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS)
            << i;
        RegCloseKey(k);
        shared->made = std::int64_t(i + 1);
      }
      if (keys == 3000) {
        // Busy and its keys, then as many more as the limit leaves.
        std::size_t more = 0;
        LONG err = ERROR_SUCCESS;
        for (; more < 1000; ++more) {
          HKEY k = nullptr;
          err = RegCreateKeyExW(HKEY_CURRENT_USER, (u"Busy\\more" + u16(more)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr);
          if (err != ERROR_SUCCESS) break;
          RegCloseKey(k);
        }
        EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
        EXPECT_EQ(more, kLimit - keys - 1);
      }
      // Another process of the user's watches the tree go.
      const pid_t watcher = qvtest::spawn([shared] {
        DWORD all = 0;
        while (shared->phase.load() < 3) Sleep(0);
        while (shared->deleting.load()) {
          HKEY k = nullptr;
          if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Busy", 0, KEY_READ, &k) != ERROR_SUCCESS) break;
          DWORD subkeys = 0;
          const LONG err = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
          RegCloseKey(k);
          if (err == ERROR_KEY_DELETED) break;  // gone since it was opened
          ASSERT_EQ(err, ERROR_SUCCESS);
          all = std::max(all, subkeys);
          if (subkeys < all && shared->deleting.load()) shared->partial = 1;
        }
      });
      while (shared->phase.load() < 1) Sleep(1);
      shared->phase = 2;
      Sleep(20);
      const auto t0 = Clock::now();
      shared->deleting = 1;
      shared->phase = 3;
      EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Busy"), ERROR_SUCCESS);
      shared->deleting = 0;
      shared->phase = 4;
      shared->deleteUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      EXPECT_CHILD_PASSED(qvtest::join(watcher, 120000));
      HKEY gone = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Busy", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    });
    EXPECT_CHILD_PASSED(qvtest::join(user, 300000));
    shared_->phase = 4;
    EXPECT_CHILD_PASSED(qvtest::join(root, 300000));
    std::printf(
        "delete of %zu keys beside a 1 MiB value: %.3f s; root's calls answered while it was part done: %d, the "
        "longest in %.1f ms\n",
        keys, double(shared_->deleteUs.load()) / 1e6, shared_->answeredDuring.load(),
        double(shared_->worstRoundTripUs.load()) / 1e3);
    // The larger delete goes in many parts however fast the machine, and a
    // call of root's waiting meanwhile is answered between each two; a
    // server that did it whole would show no part of it done.
    if (keys == 3000) {
      EXPECT_GE(shared_->answeredDuring.load(), 3);
    }
  }
}

// The user hammers a large key from many processes, listing it at far
// indices and counting it, then deletes it: root is answered all along,
// and the user's other calls are answered while the delete, visibly under
// way, is still going. A key of many values goes from sight at once; one of
// many subkeys loses them a part at a time.
TEST_F(HiveMultiUser, HammeringOrDeletingALargeKeyHoldsRootUpNoLonger) {
  struct Case {
    const char* name;
    bool values;  // else subkeys
    int entries;
  };
  const Case cases[] = {{"values", true, 10000}, {"subkeys", false, 2000}};
  constexpr int kHammers = 8;
  start(dir_ + "/registry", {kSmallParts});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shared* shared = shared_;
    shared->phase = 0;
    shared->worstRoundTripUs = shared->worstMidDeleteUs = shared->deleteUs = 0;
    shared->listed = shared->rootCalls = shared->made = 0;
    shared->deleting = shared->answeredMidDelete = 0;
    const pid_t root = rootProbe(5, [shared](int, int phase, std::int64_t us) {
      if (phase == 2) ++shared->rootCalls;
      if (phase == 2 && us > shared->worstRoundTripUs.load()) shared->worstRoundTripUs = us;
      if (phase == 4 && us > shared->worstMidDeleteUs.load()) shared->worstMidDeleteUs = us;
    });
    const Case cc = c;
    const pid_t user = asUser([shared, cc] {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Many", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      for (int i = 0; i < cc.entries; ++i) {
        const std::u16string name = u"e" + u16(std::size_t(i));
        const DWORD v = DWORD(i);
        HKEY sub = nullptr;
        ASSERT_EQ(cc.values ? RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4)
                            : RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
                  ERROR_SUCCESS)
            << i;
        if (sub) RegCloseKey(sub);
        shared->made = i + 1;
      }
      RegCloseKey(key);
      while (shared->phase.load() < 1) Sleep(1);
      std::vector<pid_t> hammers;
      for (int n = 0; n < kHammers; ++n)
        hammers.push_back(qvtest::spawn([shared, cc, n] {
          HKEY k = nullptr;
          ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Many", 0, KEY_READ, &k), ERROR_SUCCESS);
          // Each at an index of its own far along the listing, and counting.
          const DWORD entries = DWORD(cc.entries);
          for (DWORD i = entries - 1 - DWORD(n) * (entries / 16); shared->phase.load() < 3; i = (i + 7919) % entries) {
            WCHAR name[32];
            DWORD cch = 32, type = 0, data = 0, cb = 4;
            ASSERT_EQ(cc.values ? RegEnumValueW(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb)
                                : RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS)
                << i;
            DWORD subkeys = 0, values = 0;
            ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(cc.values ? values : subkeys, entries);
            ++shared->listed;
          }
          RegCloseKey(k);
        }));
      // Hammering under way, and root served through it.
      while (shared->listed.load() < 100) Sleep(1);
      shared->phase = 2;
      while (shared->rootCalls.load() < 200 || shared->listed.load() < 1000) Sleep(1);
      shared->phase = 3;
      for (pid_t h : hammers) EXPECT_CHILD_PASSED(qvtest::join(h, 120000));
      // The delete, and another process of the user's beside it.
      const pid_t other = qvtest::spawn([shared, cc] {
        while (shared->phase.load() < 4) Sleep(0);
        while (shared->deleting.load()) {
          HKEY k = nullptr;
          const LONG err = RegOpenKeyExW(HKEY_CURRENT_USER, u"Many", 0, KEY_READ, &k);
          DWORD subkeys = DWORD(cc.entries);
          if (err == ERROR_SUCCESS) {
            RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
            RegCloseKey(k);
          } else {
            ASSERT_EQ(err, ERROR_FILE_NOT_FOUND);
          }
          if (err == ERROR_SUCCESS && subkeys == DWORD(cc.entries)) continue;  // not begun
          DWORD v = 0, size = sizeof v;
          ASSERT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"Other", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                    ERROR_FILE_NOT_FOUND);
          if (shared->deleting.load()) shared->answeredMidDelete = 1;
          break;
        }
      });
      shared->deleting = 1;
      shared->phase = 4;
      const auto t0 = Clock::now();
      EXPECT_EQ(cc.values ? RegDeleteKeyW(HKEY_CURRENT_USER, u"Many") : RegDeleteTreeW(HKEY_CURRENT_USER, u"Many"),
                ERROR_SUCCESS);
      shared->deleteUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      shared->deleting = 0;
      EXPECT_CHILD_PASSED(qvtest::join(other, 120000));
      shared->phase = 5;
      EXPECT_EQ(shared->answeredMidDelete.load(), 1);
    });
    EXPECT_CHILD_PASSED(qvtest::join(user, 600000));
    shared_->phase = 5;
    EXPECT_CHILD_PASSED(qvtest::join(root, 30000));
    std::printf(
        "%d processes listing and counting a key of %d %s: root's longest round trip %.1f ms over %lld calls; "
        "the key's delete: %.3f s, root's longest round trip meanwhile %.1f ms\n",
        kHammers, c.entries, c.name, double(shared_->worstRoundTripUs.load()) / 1e3,
        static_cast<long long>(shared_->rootCalls.load()), double(shared_->deleteUs.load()) / 1e6,
        double(shared_->worstMidDeleteUs.load()) / 1e3);
  }
}

// On a small disk the user's megabyte values stop at its quota, or where
// root's room begins; root still writes its largest value; and once the
// disk is full, even by someone else, the user's deletes go through, give
// the room back and cut the log back.
TEST_F(HiveMultiUser, LargeValuesOnASmallDiskLeaveRootItsRoomAndCanBeDeleted) {
  struct Case {
    const char* name;
    const char* quota;
    LONG refused;
  };
  const Case cases[] = {
      {"the user's quota", "2097152", ERROR_NOT_ENOUGH_QUOTA},
      {"root's room", "67108864", ERROR_DISK_FULL},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string registry = dir_ + "/small" + std::to_string(n++);
    mountSmall(registry, "size=8m");
    start(registry, {{"QV_SETTING_KERNEL_MAX_HIVE_BYTES_PER_USER", c.quota}});
    Shared* shared = shared_;
    shared->values = 0;
    const LONG refused = c.refused;
    EXPECT_CHILD_PASSED(qvtest::join(asUser([shared, refused] {
      std::vector<BYTE> big(1u << 20, 0x5A);
      LONG err = ERROR_SUCCESS;
      int written = 0;
      for (; written < 10; ++written) {
        err = RegSetValueExW(HKEY_CURRENT_USER, (u"Big" + u16(std::size_t(written))).c_str(), 0, REG_BINARY, big.data(),
                             DWORD(big.size()));
        if (err != ERROR_SUCCESS) break;
      }
      EXPECT_EQ(err, refused);
      EXPECT_GE(written, 1);
      shared->values = written;
    })));
    const std::string userHive = registry + "/user-" + std::to_string(uid_) + ".db";
    if (c.refused == ERROR_NOT_ENOUGH_QUOTA) {
      EXPECT_LE(fileSize(userHive), 2u << 20);
    }
    EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([] {
      std::vector<BYTE> big(1u << 20, 0xA5);
      EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"RootsBig", 0, REG_BINARY, big.data(), DWORD(big.size())),
                ERROR_SUCCESS);
    })));
    // Someone else takes the rest of the disk.
    {
      FILE* f = std::fopen((registry + "/filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::setvbuf(f, nullptr, _IONBF, 0);
      std::vector<char> block(64 << 10, 'F');
      for (std::size_t size = block.size(); size >= 1; size /= 2)
        while (std::fwrite(block.data(), 1, size, f) == size) {
        }
      std::fclose(f);
    }
    EXPECT_CHILD_PASSED(qvtest::join(asUser([shared] {
      for (int i = 0; i < shared->values.load(); ++i)
        EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, (u"Big" + u16(std::size_t(i))).c_str()), ERROR_SUCCESS) << i;
    })));
    EXPECT_LT(fileSize(userHive), 256u << 10);
    EXPECT_LT(fileSize(userHive + "-wal"), 64u << 10);
    EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([] {
      DWORD v = 7;
      EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"After", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                ERROR_SUCCESS);
    })));
    server_.stop();
    std::filesystem::remove(registry + "/filler");
  }
}

std::uint64_t freeBytes(const std::string& folder) {
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 ? std::uint64_t(fs.f_bavail) * fs.f_frsize : 0;
}

// The user makes keys and sets an access list of 60 KB on each, until
// refused: by its quota, or where root's room on a small disk begins. Root
// still writes its largest value and makes keys, and reads its hive after a
// restart; the user's delete gives the room back, and the user writes a
// megabyte value again, after a restart too. A key create refused by the
// quota is logged with the limit it met.
TEST_F(HiveMultiUser, AccessListsCountAsStoredBytesAndDeletingGivesTheRoomBack) {
  struct Case {
    const char* name;
    const char* disk;  // a small disk of its own, or none
    const char* quota;
    LONG refused;
  };
  const Case cases[] = {
      {"root's room on a 12 MiB disk", "size=12m", "67108864", ERROR_DISK_FULL},
      {"the user's quota", nullptr, "4194304", ERROR_NOT_ENOUGH_QUOTA},
  };
  const qv::adv::Bytes sd = qv::test::bigDescriptor(qv::adv::tokenFor(uid_, gid_, {}).user, 60000, false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string registry = dir_ + "/lists" + std::to_string(n++);
    if (c.disk)
      mountSmall(registry, c.disk);
    else
      std::filesystem::create_directories(registry);
    const std::string log = registry + ".log";
    server_.stderrFile = log;
    const Settings settings = {{"QV_SETTING_KERNEL_MAX_HIVE_BYTES_PER_USER", c.quota}};
    start(registry, settings);
    const std::string userHive = registry + "/user-" + std::to_string(uid_) + ".db";
    const LONG refused = c.refused;
    EXPECT_CHILD_PASSED(qvtest::join(asUser([&sd, refused] {
      // The keys first, then a list on each: more than the disk or the
      // quota holds.
      std::vector<HKEY> keys(300);
      for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Lists\\k" + u16(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &keys[i], nullptr),
                  ERROR_SUCCESS);
      LONG err = ERROR_SUCCESS;
      for (std::size_t i = 0; i < keys.size() && err == ERROR_SUCCESS; ++i)
        err = RegSetKeySecurity(keys[i], DACL_SECURITY_INFORMATION, const_cast<BYTE*>(sd.data()));
      EXPECT_EQ(err, refused);
      for (HKEY k : keys) RegCloseKey(k);
      // A key whose descriptor would not fit either.
      SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(sd.data()), FALSE};
      HKEY k = nullptr;
      EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Lists\\OneMore", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &k, nullptr),
                refused);
    })));
    std::printf("%s: after the user's access lists the hive takes %.1f MB, %.1f MB of the disk are free\n", c.name,
                double(fileSize(userHive) + fileSize(userHive + "-wal")) / 1e6, double(freeBytes(registry)) / 1e6);
    EXPECT_LE(fileSize(userHive), (std::uint64_t(std::stoull(c.quota)) + (1u << 20)));
    const auto rootWrites = [] {
      std::vector<BYTE> big(1u << 20, 0xA5);
      EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"RootsBig", 0, REG_BINARY, big.data(), DWORD(big.size())),
                ERROR_SUCCESS);
      HKEY k = nullptr;
      EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RootsKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                nullptr),
                ERROR_SUCCESS);
      if (k) RegCloseKey(k);
    };
    EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn(rootWrites)));
    server_.stop();
    start(registry, settings);
    EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([] {
      HKEY k = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RootsKey", 0, KEY_READ, &k), ERROR_SUCCESS);
      if (k) RegCloseKey(k);
      DWORD size = 0;
      EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"RootsBig", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
      EXPECT_EQ(size, 1u << 20);
    })));
    const auto userWritesBig = [] {
      std::vector<BYTE> big(1u << 20, 0x5A);
      EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"Big", 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, u"Big"), ERROR_SUCCESS);
    };
    EXPECT_CHILD_PASSED(qvtest::join(asUser([&] {
      EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Lists"), ERROR_SUCCESS);
      userWritesBig();
    })));
    std::printf("%s: after the user's delete the hive takes %.1f MB, %.1f MB of the disk are free\n", c.name,
                double(fileSize(userHive) + fileSize(userHive + "-wal")) / 1e6, double(freeBytes(registry)) / 1e6);
    EXPECT_LT(fileSize(userHive), 512u << 10);
    EXPECT_LE(fileSize(userHive + "-wal"), 1u << 20);
    server_.stop();
    start(registry, settings);
    EXPECT_CHILD_PASSED(qvtest::join(asUser(userWritesBig)));
    EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn(rootWrites)));
    server_.stop();
    if (c.refused == ERROR_NOT_ENOUGH_QUOTA) {
      std::ifstream in(log);
      std::stringstream said;
      said << in.rdbuf();
      EXPECT_NE(said.str().find("refused a request (op " + std::to_string(qv::proto::kRegCreate) +
                                "): the user reached its limit (kernel.max_hive_bytes_per_user)"),
                std::string::npos)
          << said.str();
    }
  }
}

// The user fills a key of the machine's hive that lets every user write,
// with keys of 60 KB access lists and values of 60 KB, until its limit
// there refuses it, and the journal names that limit. Root still writes
// its largest value there, a second user still writes there and in its own
// hive, and the user's delete gives the room back.
TEST_F(HiveMultiUser, WhatAUserStoresInTheMachineHiveStopsAtItsLimitThere) {
  const passwd* second = ::getpwnam("nobody");
  if (second && second->pw_uid == uid_) second = ::getpwnam("daemon");
  ASSERT_NE(second, nullptr) << "no second user";
  const uid_t secondUid = second->pw_uid;
  const gid_t secondGid = second->pw_gid;
  ASSERT_NE(secondUid, uid_);
  constexpr std::uint64_t kLimit = 4u << 20;
  const std::string registry = dir_ + "/shared";
  std::filesystem::create_directories(registry);
  const std::string log = registry + ".log";
  server_.stderrFile = log;
  start(registry, {{"QV_SETTING_KERNEL_MAX_SHARED_HIVE_BYTES_PER_USER", std::to_string(kLimit)}});
  const std::string machineHive = registry + "/machine.db";
  // Authenticated Users may do anything below it.
  const qv::adv::Bytes open = qv::test::bigDescriptor(qv::adv::makeSid(5, {11}), 64, false);
  EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([&open] {
    SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(open.data()), FALSE};
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  })));
  const std::uint64_t before = fileSize(machineHive) + fileSize(machineHive + "-wal");
  const qv::adv::Bytes sd = qv::test::bigDescriptor(qv::adv::tokenFor(uid_, gid_, {}).user, 60000, false);
  Shared* shared = shared_;
  const auto fill = [&sd, shared] {
    SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<BYTE*>(sd.data()), FALSE};
    const std::vector<BYTE> data(60000, 0x5A);
    LONG err = ERROR_SUCCESS;
    int stored = 0;
    for (; stored < 200 && err == ERROR_SUCCESS; ++stored) {
      HKEY k = nullptr;
      err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (u"Software\\Shared\\Mine\\k" + u16(std::size_t(stored))).c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, &sa, &k, nullptr);
      if (err == ERROR_SUCCESS) err = RegSetValueExW(k, u"v", 0, REG_BINARY, data.data(), DWORD(data.size()));
      if (k) RegCloseKey(k);
    }
    EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
    shared->values.store(stored - 1);
  };
  EXPECT_CHILD_PASSED(qvtest::join(asUser(fill)));
  const int first = shared_->values.load();
  const std::uint64_t grown = fileSize(machineHive) + fileSize(machineHive + "-wal") - before;
  std::printf("the user stored %d keys of 120 KB in the machine's hive, which grew by %.1f MB (limit %.1f MB)\n", first,
              double(grown) / 1e6, double(kLimit) / 1e6);
  EXPECT_LE(std::uint64_t(first) * 120000, kLimit);
  EXPECT_GE(std::uint64_t(first + 2) * 120000, kLimit);
  EXPECT_LE(grown, kLimit + (1u << 20));
  EXPECT_CHILD_PASSED(qvtest::join(qvtest::spawn([] {
    std::vector<BYTE> big(1u << 20, 0xA5);
    for (const char16_t* name : {u"RootsBig", u"RootsBig2", u"RootsBig3", u"RootsBig4", u"RootsBig5"})
      EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, name, 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
  })));
  EXPECT_CHILD_PASSED(qvtest::join(as(secondUid, secondGid, [] {
    std::vector<BYTE> big(1u << 20, 0x33);
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"Big", 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, u"Second", 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
    RegCloseKey(k);
  })));
  EXPECT_CHILD_PASSED(qvtest::join(
      asUser([] { EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Mine"), ERROR_SUCCESS); })));
  EXPECT_CHILD_PASSED(qvtest::join(asUser(fill)));
  EXPECT_EQ(shared_->values.load(), first);
  server_.stop();
  std::ifstream in(log);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_NE(said.str().find("the user reached its limit (kernel.max_shared_hive_bytes_per_user)"), std::string::npos)
      << said.str();
}

}  // namespace
