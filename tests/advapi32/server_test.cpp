// The registry through the object server: what a killed server had
// acknowledged is there after a restart, and deletes still work when the
// disk is full.
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "advapi32/machine_server.h"
#include "advapi32/reg_fixture.h"
#include "qv/kobject.h"
#include "qv/registry.h"
#include "qv/registry_security.h"
#include "support/child_process.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

namespace {

TEST_F(RegistryTest, ARestartedServerHasEveryAcknowledgedWrite) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Kept");
  ASSERT_NE(k, nullptr);
  constexpr DWORD kValues = 300;
  for (DWORD i = 0; i < kValues; ++i)
    ASSERT_EQ(setDword(k, (u"v" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26)).c_str(), i),
              ERROR_SUCCESS);
  const pid_t server = serverPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  while (::kill(server, 0) == 0) Sleep(5);
  // The handle went with the server; the next call starts a new one.
  DWORD v = 0, size = sizeof v;
  EXPECT_NE(RegQueryValueExW(k, u"vA0", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, KEY_READ, &again), ERROR_SUCCESS);
  for (DWORD i = 0; i < kValues; ++i) {
    LONG err = 0;
    EXPECT_EQ(
        getDword(again, (u"v" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26)).c_str(), &err),
        i);
    EXPECT_EQ(err, ERROR_SUCCESS);
  }
  RegCloseKey(again);
  EXPECT_NE(serverPid(), server);
}

// A restart of the machine server under clients that loop over key opens,
// writes, reads and a lock. A call made after the restart either does its
// work on the right key or says its handle is stale; a handle from before
// never reaches an object of the new server; and once a client opened its
// keys again, every call of its next round succeeds.
TEST_F(RegistryTest, ClientsRideThroughAServerRestart) {
  qvtest::MachineServer server;
  ASSERT_TRUE(server.start(dir_ + "/objserver.sock", dir_ + "/machine"));
  setenv("QV_SETTING_KERNEL_SERVER", server.socket().c_str(), 1);
  constexpr int kClients = 8;
  struct Shared {
    std::atomic<int> restarted;
    std::atomic<int> rounds[kClients];
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(qvtest::spawn([shared, i] {
      const std::u16string base = u"Software\\Restart\\Client" + std::u16string(1, char16_t(u'0' + i));
      const std::u16string stalePath = base + u"\\Stale", freshPath = base + u"\\Fresh";
      const std::string mutexName = "restart lock " + std::to_string(i);
      HKEY stale = create(HKEY_LOCAL_MACHINE, stalePath.c_str());
      HANDLE lock = CreateMutexA(nullptr, FALSE, mutexName.c_str());
      ASSERT_TRUE(stale && lock);
      int cleanRoundsAfter = 0, uncleanRoundsAfter = 0;
      bool sawStale = false;
      // Only a client that never recovers takes this long; one takes a few rounds.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (DWORD round = 1; cleanRoundsAfter < 3; ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "client " << i << " never recovered";
        const bool after = shared->restarted.load() != 0;
        bool clean = true;
        // What a call made after the restart may answer.
        auto check = [&](LONG rc, const char* what) {
          if (rc != ERROR_SUCCESS) clean = false;
          if (after) {
            EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_INVALID_HANDLE) << what << " gave " << rc;
          }
          if (rc == ERROR_INVALID_HANDLE) sawStale = true;
          return rc == ERROR_SUCCESS;
        };
        // A key opened in this round: right value, right key.
        HKEY fresh = nullptr;
        if (check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, freshPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fresh,
                                  nullptr),
                  "open")) {
          if (check(setDword(fresh, u"round", round), "write")) {
            LONG err = 0;
            const DWORD got = getDword(fresh, u"round", &err);
            if (check(err, "read") && after) {
              EXPECT_EQ(got, round);
            }
          }
        }
        // The key opened before, while the fresh one is open (and may have
        // its number): written, or refused as stale, never another's.
        const LONG viaStale = setDword(stale, u"viaStale", round);
        check(viaStale, "write through an older handle");
        if (fresh) RegCloseKey(fresh);
        if (viaStale != ERROR_SUCCESS) {
          RegCloseKey(stale);
          stale = nullptr;
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, stalePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &stale,
                          nullptr);
        }
        // The lock, the same way.
        const DWORD waited = WaitForSingleObject(lock, 2000);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
          check(ReleaseMutex(lock) ? ERROR_SUCCESS : LONG(GetLastError()), "release");
        } else {
          check(waited == WAIT_FAILED ? LONG(GetLastError()) : LONG(waited), "wait");
          CloseHandle(lock);
          lock = CreateMutexA(nullptr, FALSE, mutexName.c_str());
        }
        shared->rounds[i].fetch_add(1);
        if (after && clean) ++cleanRoundsAfter;
        // One round meets the stale handles; the next is whole again.
        if (after && !clean) {
          EXPECT_EQ(++uncleanRoundsAfter, 1) << "client " << i << " round " << round;
        }
      }
      EXPECT_TRUE(sawStale) << "client " << i << " kept using handles of the old server";
      // Nothing meant for the key opened before reached the key opened after.
      HKEY fresh = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, freshPath.c_str(), 0, KEY_READ, &fresh), ERROR_SUCCESS);
      DWORD size = 0;
      EXPECT_EQ(RegQueryValueExW(fresh, u"viaStale", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
      RegCloseKey(fresh);
    }));
  }
  const auto started = std::chrono::steady_clock::now();  // only a hang waits it out
  for (int i = 0; i < kClients; ++i)
    while (shared->rounds[i].load() < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
      Sleep(5);
  for (int i = 0; i < kClients; ++i) EXPECT_GE(shared->rounds[i].load(), 3) << "client " << i << " never got going";
  ASSERT_TRUE(server.restart());
  shared->restarted.store(1);
  for (pid_t c : clients) EXPECT_CHILD_PASSED(qvtest::join(c));
  unsetenv("QV_SETTING_KERNEL_SERVER");
  ::munmap(mem, sizeof(Shared));
}

// The machine's hives are the machine server's alone: a private server
// refuses them, whoever asks and however the folder is named.
TEST_F(RegistryTest, APrivateServerNeverOpensTheMachinesHives) {
  for (const char* dir : {"/var/lib/quorvelan/registry", "/var/lib/quorvelan/../quorvelan/registry/"}) {
    const bool existed = std::filesystem::exists("/var/lib/quorvelan/registry/machine.db");
    EXPECT_EQ(
        inChild([dir] {
          setenv("QV_SETTING_REGISTRY_DIR", dir, 1);
          HKEY k = nullptr;
          return int(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr));
        }),
        ERROR_ACCESS_DENIED)
        << dir;
    EXPECT_EQ(std::filesystem::exists("/var/lib/quorvelan/registry/machine.db"), existed);
  }
  // The test's own folder is served as before.
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Software");
  EXPECT_NE(k, nullptr);
  RegCloseKey(k);
}

// A thread that has not called since the server restarted still holds the
// old instance's numbers: a call under its old mutex must never take the
// new instance's object that got the same number.
TEST_F(RegistryTest, AMutexFromBeforeARestartNeverLocksAnotherObject) {
  const int rc = inChild([this] {
    std::atomic<int> step{0};
    LONG underOld = 0;
    std::jthread old([&] {
      HANDLE first = CreateMutexA(nullptr, FALSE, "made first");  // the session's first number
      HKEY key = create(HKEY_LOCAL_MACHINE, u"Before");
      step = first && key ? 1 : -1;
      while (step.load() == 1) Sleep(1);
      qv::reg::UnderMutex under(first);
      underOld = setDword(key, u"v", 1);
      step = 3;
    });
    // However this ends, the thread is let go before it is joined.
    struct LetGo {
      std::atomic<int>& step;
      ~LetGo() {
        if (step.load() == 1) step = 2;
      }
    } letGo{step};
    while (step.load() == 0) Sleep(1);
    if (step.load() < 0) return 1;
    const pid_t server = serverPid();
    if (server <= 0 || ::kill(server, SIGKILL) != 0) return 2;
    while (::kill(server, 0) == 0) Sleep(5);
    // The new instance's first number goes to this mutex.
    HANDLE second = CreateMutexA(nullptr, FALSE, "made after the restart");
    if (!second) return 3;
    step = 2;
    old.join();
    if (underOld == ERROR_SUCCESS) return 4;
    // Nobody took the new mutex on the old one's number.
    if (WaitForSingleObject(second, 0) != WAIT_OBJECT_0) return 5;
    ReleaseMutex(second);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(RegistryTest, DeletesStillWorkWhenTheDiskIsFull) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root: this one mounts a small file system";
  const std::string small = dir_ + "/small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  setenv("QV_SETTING_REGISTRY_DIR", small.c_str(), 1);
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Full");
  ASSERT_NE(k, nullptr);
  std::vector<BYTE> big(16 * 1024, 0x5A);
  auto name = [](int i) { return u"big" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26); };
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(RegSetValueExW(k, name(i).c_str(), 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
  // Fill the disk: first with a file, then with values until one fails.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  LONG err = ERROR_SUCCESS;
  for (int i = 20; i < 200 && err == ERROR_SUCCESS; ++i)
    err = RegSetValueExW(k, name(i).c_str(), 0, REG_BINARY, big.data(), DWORD(big.size()));
  EXPECT_EQ(err, ERROR_DISK_FULL);
  // Space is freed through the store itself.
  EXPECT_EQ(RegDeleteValueW(k, u"bigA0"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(k, nullptr), ERROR_SUCCESS);
  LONG gone = 0;
  getDword(k, u"bigB0", &gone);
  EXPECT_EQ(gone, ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  qv::reg::closeHives();
  setenv("QV_SETTING_REGISTRY_DIR", dir_.c_str(), 1);
  ::umount2(small.c_str(), MNT_DETACH);
}

// Values alone fill the disk; every delete then succeeds, and the room the
// deleted values took is free again, for the store and for anyone.
TEST_F(RegistryTest, DeletesOnAFullDiskGiveTheSpaceBack) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root: this one mounts a small file system";
  const std::string small = dir_ + "/small3";
  std::filesystem::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
  setenv("QV_SETTING_REGISTRY_DIR", small.c_str(), 1);
  auto freeBytes = [&] {
    struct statvfs fs {};
    return ::statvfs(small.c_str(), &fs) == 0 ? std::uint64_t(fs.f_bavail) * fs.f_frsize : 0;
  };
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Full");
  ASSERT_NE(k, nullptr);
  const std::uint64_t empty = freeBytes();
  std::vector<BYTE> big(64 * 1024, 0x5A);
  auto name = [](int i) { return u"v" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26); };
  int written = 0;
  LONG err = ERROR_SUCCESS;
  for (; written < 100; ++written) {
    err = RegSetValueExW(k, name(written).c_str(), 0, REG_BINARY, big.data(), DWORD(big.size()));
    if (err != ERROR_SUCCESS) break;
  }
  ASSERT_EQ(err, ERROR_DISK_FULL);
  ASSERT_GT(written, 15);
  for (int i = 0; i < written; ++i) EXPECT_EQ(RegDeleteValueW(k, name(i).c_str()), ERROR_SUCCESS) << i;
  // Most of what the values took is free again.
  EXPECT_GT(freeBytes(), empty - empty / 4) << "free when empty " << empty;
  // And the store can fill it again.
  for (int i = 0; i < written; ++i)
    EXPECT_EQ(RegSetValueExW(k, name(i).c_str(), 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS) << i;
  RegCloseKey(k);
  qv::reg::closeHives();
  releaseHives();
  setenv("QV_SETTING_REGISTRY_DIR", dir_.c_str(), 1);
  ::umount2(small.c_str(), MNT_DETACH);
}

// A write that fails on a full disk is undone whole: the watch it would
// have fired stays set, and the next write that succeeds fires it.
TEST_F(RegistryTest, AWriteThatFailsOnAFullDiskLeavesItsWatchSet) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root: this one mounts a small file system";
  const std::string small = dir_ + "/small2";
  std::filesystem::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
  setenv("QV_SETTING_REGISTRY_DIR", small.c_str(), 1);
  HKEY watched = create(HKEY_LOCAL_MACHINE, u"Watched");
  HKEY filled = create(HKEY_LOCAL_MACHINE, u"Filled");
  ASSERT_NE(watched, nullptr);
  ASSERT_NE(filled, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  std::vector<BYTE> big(64 * 1024, 0x5A);
  auto name = [](int i) { return u"v" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26); };
  LONG err = ERROR_SUCCESS;
  for (int i = 0; i < 100 && err == ERROR_SUCCESS; ++i)
    err = RegSetValueExW(filled, name(i).c_str(), 0, REG_BINARY, big.data(), DWORD(big.size()));
  ASSERT_EQ(err, ERROR_DISK_FULL);
  std::vector<BYTE> bigger(4 * big.size(), 0xA5);
  EXPECT_EQ(RegSetValueExW(watched, u"Big", 0, REG_BINARY, bigger.data(), DWORD(bigger.size())), ERROR_DISK_FULL);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(RegDeleteValueW(filled, name(0).c_str()), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(setDword(watched, u"Small", 1), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  RegCloseKey(watched);
  RegCloseKey(filled);
  CloseHandle(event);
  qv::reg::closeHives();
  releaseHives();
  setenv("QV_SETTING_REGISTRY_DIR", dir_.c_str(), 1);
  ::umount2(small.c_str(), MNT_DETACH);
}

// A registry call under a mutex: one request that runs only while the
// mutex can be had at once, and that leaves a mutex it took to the caller
// when it fails.
TEST_F(RegistryTest, ACallUnderAMutexRunsOnlyWhileTheMutexCanBeHad) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Locked");
  ASSERT_NE(k, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, u"value lock");
  ASSERT_NE(m, nullptr);
  // What another thread (a connection of its own) sees at once.
  auto elsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        const DWORD r = WaitForSingleObject(m, 0);
                        if (r == WAIT_OBJECT_0) ReleaseMutex(m);
                        return r;
                      })
        .get();
  };
  {
    qv::reg::UnderMutex under(m);
    EXPECT_EQ(setDword(k, u"V", 1), ERROR_SUCCESS);
    EXPECT_FALSE(under.notTaken());
    EXPECT_FALSE(under.held());
  }
  EXPECT_EQ(elsewhere(), DWORD(WAIT_OBJECT_0));

  std::promise<void> holding, done;
  std::jthread holder([&] {
    WaitForSingleObject(m, INFINITE);
    holding.set_value();
    done.get_future().wait();
    ReleaseMutex(m);
  });
  holding.get_future().wait();
  {
    qv::reg::UnderMutex under(m);
    EXPECT_EQ(setDword(k, u"V", 2), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(under.notTaken());
  }
  done.set_value();
  holder.join();
  EXPECT_EQ(getDword(k, u"V"), 1u);

  {
    qv::reg::UnderMutex under(m);
    LONG err = 0;
    getDword(k, u"Missing", &err);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(under.held());
  }
  EXPECT_EQ(elsewhere(), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(elsewhere(), DWORD(WAIT_OBJECT_0));

  // Already the thread's: the call runs and the mutex stays the thread's.
  ASSERT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_OBJECT_0));
  {
    qv::reg::UnderMutex under(m);
    EXPECT_EQ(setDword(k, u"V", 3), ERROR_SUCCESS);
    LONG err = 0;
    getDword(k, u"Missing", &err);
    EXPECT_FALSE(under.held());
  }
  EXPECT_EQ(elsewhere(), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(getDword(k, u"V"), 3u);
  CloseHandle(m);
  RegCloseKey(k);
}

// A long call under a mutex taken for it goes a part at a time like any
// other: a key of many values is gone from sight while its delete goes on,
// others are answered meanwhile, and the mutex stays held to the end.
TEST_F(RegistryTest, ALongCallUnderAMutexGoesInPartsAndHoldsTheMutexToItsEnd) {
  constexpr int kValues = 100000;  // far more than one part deletes on any machine
  RegCloseKey(create(HKEY_LOCAL_MACHINE, u"Many"));
  // Made straight in the hive: a hundred thousand calls would take long.
  releaseHives();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(qv::reg::hiveFile(HKEY_LOCAL_MACHINE).c_str(), &db), SQLITE_OK);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kValues - 1) +
        ") INSERT INTO vals(key, fold, name, type, data)"
        " SELECT (SELECT id FROM keys WHERE parent = 1 AND fold = ?1), CAST(printf('V%06d', i) AS BLOB),"
        " CAST(printf('V%06d', i) AS BLOB), 4, x'01000000' FROM n";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, fill.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const qv::adv::Bytes fold = qv::adv::foldKey(u"Many");
    sqlite3_bind_blob(st, 1, fold.data(), int(fold.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  HANDLE m = CreateMutexW(nullptr, FALSE, u"delete lock");
  ASSERT_NE(m, nullptr);
  std::atomic<bool> deleting{true};
  std::atomic<bool> answeredUnderTheMutex{false};
  // Another thread, a connection of its own.
  std::jthread other([&] {
    while (deleting.load()) {
      HKEY k = nullptr;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Many", 0, KEY_READ, &k) == ERROR_SUCCESS) {
        RegCloseKey(k);
        continue;
      }
      const DWORD r = WaitForSingleObject(m, 0);
      if (r == WAIT_OBJECT_0) ReleaseMutex(m);
      answeredUnderTheMutex = r == WAIT_TIMEOUT && deleting.load();
      break;
    }
  });
  {
    qv::reg::UnderMutex under(m);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Many"), ERROR_SUCCESS);
    EXPECT_FALSE(under.notTaken());
    EXPECT_FALSE(under.held());
  }
  deleting = false;
  other.join();
  EXPECT_TRUE(answeredUnderTheMutex.load());
  ASSERT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_OBJECT_0));
  EXPECT_TRUE(ReleaseMutex(m));
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Many", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  CloseHandle(m);
}

// Nothing else opens a hive while the server has it.
TEST_F(RegistryTest, TheServerHoldsItsHivesWhileItRuns) {
  HKEY k = create(HKEY_LOCAL_MACHINE, u"Held");
  ASSERT_NE(k, nullptr);
  RegCloseKey(k);
  auto count = [&](int& rc) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_ + "/machine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM keys", -1, &st, nullptr);
    int n = -1;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };
  int rc = 0;
  EXPECT_EQ(count(rc), -1);
  EXPECT_EQ(rc, SQLITE_BUSY);
  releaseHives();
  EXPECT_EQ(count(rc), 2);  // the root and "Held"
  EXPECT_EQ(rc, SQLITE_ROW);
}

// A hive that another process holds is a file in use: each call says so
// after a short wait for the file, and the hive opens once free.
TEST_F(RegistryTest, AHiveHeldByAnotherProcessIsAFileInUse) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/machine.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE mine(x);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  HKEY k = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"InUse", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SHARING_VIOLATION);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"InUse", 0, KEY_READ, &k), ERROR_SHARING_VIOLATION);
  // Not a stall of every client of the server: each call waits 2 s for the
  // file at most, and the bound is ten times the two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"InUse", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace
