// The registry through the object server: what a killed server had
// acknowledged is there after a restart, and deletes still work when the
// disk is full.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "advapi32/reg_fixture.h"
#include "qv/kobject.h"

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
  std::thread holder([&] {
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

// A hive that another process holds is a file in use: the call says so
// after a short wait, the next one at once, and the hive opens once free.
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
  // Not a stall of every client of the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"InUse", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace
