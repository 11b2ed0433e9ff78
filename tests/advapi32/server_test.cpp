// The registry through the object server: what a killed server had
// acknowledged is there after a restart, and deletes still work when the
// disk is full.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <string>

#include "advapi32/reg_fixture.h"
#include "qv/kobject.h"

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

namespace {

pid_t serverPid() {
  std::string path = qv::kobj::serverSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  ::close(fd);
  // Only ever the server itself.
  std::ifstream comm("/proc/" + std::to_string(cred.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "qv-objserver" ? cred.pid : 0;
}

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

}  // namespace
