// The spooler side (root) and an ordinary user share one machine server:
// one state, the store's access lists enforced by the server. Needs root,
// to drop a child to the ordinary user: QV_TEST_USER names it (CI makes one
// for the run), else "nobody".
#include <grp.h>
#include <pwd.h>
#include <qav/qav.h>
#include <qv/spool.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "advapi32/machine_server.h"
#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

constexpr char16_t kPrinter[] = u"Shared P1";
const std::u16string kPrinterKey = kPrinters + u"Shared P1";

class MultiUser : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run a second user";
    const char* name = std::getenv("QV_TEST_USER");
    passwd* pw = ::getpwnam(name && *name ? name : "nobody");
    ASSERT_NE(pw, nullptr) << "no such user";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // A machine server of the test's own, as systemd would run it.
    ::chmod(dir_.c_str(), 0755);
    socket_ = (dir_ / "objserver.sock").string();
    registry_ = (dir_ / "registry").string();
    ASSERT_TRUE(server_.start(socket_, registry_));
    setEnv("QV_SETTING_KERNEL_SERVER", socket_);
    setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "1500");
    inChild([] {
      ASSERT_EQ(qv::spool::addPrinter(kPrinter), ERROR_SUCCESS);
      HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(qav_writeDWORDW(key, u"Counter", 0), ERROR_SUCCESS);
      CloseQAVKeyW(key);
    });
  }
  void TearDown() override {
    server_.stop();
    ProcessTest::TearDown();
  }
  // Runs body as the ordinary user, in a child of its own.
  pid_t spawnAsUser(const std::function<void()>& body) {
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    return spawn([=] {
      ASSERT_EQ(::setgroups(0, nullptr), 0);
      ASSERT_EQ(::setgid(gid), 0);
      ASSERT_EQ(::setuid(uid), 0);
      ::setenv("HOME", "/nonexistent", 1);
      body();
    });
  }
  void asUser(const std::function<void()>& body) { EXPECT_EQ(join(spawnAsUser(body)), 0); }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  qvtest::MachineServer server_;
  std::string socket_;
  std::string registry_;
};

// Increments under the value's lock, as the store's callers take it.
void increment(int times) {
  HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
  ASSERT_NE(key, nullptr);
  DWORD value = 0;
  // The store makes the lock with its descriptor on first use.
  ASSERT_EQ(qav_readDWORDW(key, u"Counter", &value), ERROR_SUCCESS);
  HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, qav::valueLockName(u"Counter").c_str());
  ASSERT_NE(lock, nullptr);
  for (int i = 0; i < times; ++i) {
    DWORD r = WaitForSingleObject(lock, INFINITE);
    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
    value = 0;
    ASSERT_EQ(qav_readDWORDW(key, u"Counter", &value), ERROR_SUCCESS);
    ASSERT_EQ(qav_writeDWORDW(key, u"Counter", value + 1), ERROR_SUCCESS);
    ASSERT_TRUE(ReleaseMutex(lock));
  }
  CloseHandle(lock);
  CloseQAVKeyW(key);
}

TEST_F(MultiUser, RootAndAUserIncrementOneValueExactly) {
  constexpr int kTimes = 10000;
  pid_t root = spawn([] { increment(kTimes); });
  pid_t user = spawnAsUser([] { increment(kTimes); });
  EXPECT_EQ(join(root, 300000), 0);
  EXPECT_EQ(join(user, 300000), 0);
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(key, u"Counter", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, static_cast<DWORD>(2 * kTimes));
    CloseQAVKeyW(key);
  });
}

TEST_F(MultiUser, AnAdministratorsOnlyKeyStaysClosedToTheUser) {
  inChild([] {
    // LocalSystem and Administrators only.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    alignas(8) BYTE aclBytes[256];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, admins));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kPrinterKey + u"\\Secret").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              &sa, &key, nullptr),
              ERROR_SUCCESS);
    DWORD v = 7;
    EXPECT_EQ(RegSetValueExW(key, u"pin", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    FreeSid(admins);
  });
  const std::string registry = registry_;
  asUser([registry] {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinterKey + u"\\Secret").c_str(), 0, KEY_READ, &key),
              ERROR_ACCESS_DENIED);
    // Nor from the files: only the server reads them.
    std::ifstream file(registry + "/machine.db", std::ios::binary);
    EXPECT_FALSE(file.is_open());
    struct stat st {};
    EXPECT_EQ(::stat((registry + "/machine.db").c_str(), &st), -1);
    // And a state key's stored descriptor is not the user's to change.
    HKEY state = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(setWorldDacl(kPrinterKey + u"\\QAV\\PrinterStatus\\CardCount") == false);
    CloseQAVKeyW(state);
  });
  inChild([] { EXPECT_EQ(daclMasks(kPrinterKey + u"\\QAV\\PrinterStatus\\CardCount"), kStoreKeyDacl); });
}

// Each entry of a key's DACL as "SID mask", in order.
std::vector<std::string> daclEntries(HKEY root, const std::u16string& path) {
  std::vector<std::string> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  DWORD length = 0;
  RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &length);
  std::vector<BYTE> sd(length);
  const bool got = length && RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &length) == ERROR_SUCCESS;
  RegCloseKey(key);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!got || !GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted) || !present || !acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    char* text = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text)) continue;
    char mask[16];
    std::snprintf(mask, sizeof mask, " %08lx", static_cast<unsigned long>(allowed->Mask));
    out.push_back(std::string(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "" : "deny ") + text + mask);
    LocalFree(text);
  }
  return out;
}

TEST_F(MultiUser, TheMachineRootsAreCheckedLikeAnyOtherKey) {
  asUser([] {
    const DWORD v = 1;
    const auto* data = reinterpret_cast<const BYTE*>(&v);
    std::vector<BYTE> big(1 << 20, 0x41);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_CONFIG}) {
      SCOPED_TRACE(root == HKEY_LOCAL_MACHINE ? "machine" : "config");
      HKEY opened = nullptr;
      EXPECT_EQ(RegOpenKeyExW(root, nullptr, 0, KEY_SET_VALUE, &opened), ERROR_ACCESS_DENIED);
      EXPECT_EQ(RegSetValueExW(root, u"UserWasHere", 0, REG_DWORD, data, sizeof v), ERROR_ACCESS_DENIED);
      EXPECT_EQ(RegSetValueExW(root, u"Big", 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_ACCESS_DENIED);
      EXPECT_EQ(RegDeleteValueW(root, u"Anything"), ERROR_ACCESS_DENIED);
      HKEY made = nullptr;
      EXPECT_EQ(RegCreateKeyExW(root, u"UserKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
                ERROR_ACCESS_DENIED);
      // Giving everyone every right on the root.
      SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
      PSID everyone = nullptr;
      ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
      alignas(8) BYTE aclBytes[64] = {};
      auto* acl = reinterpret_cast<PACL>(aclBytes);
      SECURITY_DESCRIPTOR sd{};
      ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
      ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, everyone));
      ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
      EXPECT_EQ(RegSetKeySecurity(root, DACL_SECURITY_INFORMATION, &sd), ERROR_ACCESS_DENIED);
      FreeSid(everyone);
      EXPECT_EQ(RegCreateKeyExW(root, u"UserKey", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
                ERROR_ACCESS_DENIED);
      // Reading is every user's right.
      HKEY read = nullptr;
      EXPECT_EQ(RegOpenKeyExW(root, nullptr, 0, KEY_READ, &read), ERROR_SUCCESS);
      RegCloseKey(read);
    }
    // Nor can the user make the printers' key, or change a printer's data.
    HKEY made = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"Evil").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &made, nullptr),
              ERROR_ACCESS_DENIED);
    HKEY driverData = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinterKey + u"\\PrinterDriverData").c_str(), 0, KEY_SET_VALUE,
                            &driverData),
              ERROR_ACCESS_DENIED);
  });
  const std::vector<std::string> machineRoot = {"S-1-5-18 000f003f", "S-1-5-32-544 000f003f", "S-1-5-32-545 00020019"};
  const std::vector<std::string> store = {"S-1-5-18 000f003f", "S-1-5-32-544 000f003f", "S-1-5-11 0003001f"};
  inChild([&] {
    EXPECT_EQ(daclEntries(HKEY_LOCAL_MACHINE, u""), machineRoot);
    EXPECT_EQ(daclEntries(HKEY_CURRENT_CONFIG, u""), machineRoot);
    // The spooler's keys and the store's carry their own entries and no others.
    ASSERT_EQ(qv::spool::addPrinter(u"Shared P2"), ERROR_SUCCESS);
    HKEY key = OpenQAVKeyW(u"Shared P2", u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    CloseQAVKeyW(key);
    EXPECT_EQ(daclEntries(HKEY_LOCAL_MACHINE, kPrinters + u"Shared P2"), machineRoot);
    for (const char16_t* sub : {u"\\QAV", u"\\QAV\\PrinterStatus", u"\\QAV\\PrinterStatus\\CardCount"})
      EXPECT_EQ(daclEntries(HKEY_LOCAL_MACHINE, kPrinters + u"Shared P2" + sub), store);
  });
}

TEST_F(MultiUser, TheUserCannotHoldRootBeyondTheLockWait) {
  Signal holding, done;
  // The user takes the value lock's name before the store makes it, and holds it.
  pid_t user = spawnAsUser([&] {
    HANDLE squat = CreateMutexW(nullptr, TRUE, qav::valueLockName(u"Held").c_str());
    ASSERT_NE(squat, nullptr);
    holding.post();
    done.wait(60000);
  });
  ASSERT_TRUE(holding.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    // Root's calls give up after the lock wait (1.5 s here), never hang.
    const auto start = std::chrono::steady_clock::now();
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(key, u"Held", &value), ERROR_GEN_FAILURE);
    EXPECT_EQ(qav_writeDWORDW(key, u"Held", 1), ERROR_GEN_FAILURE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Other values are not held up at all.
    EXPECT_EQ(qav_writeDWORDW(key, u"Counter", 3), ERROR_SUCCESS);
    CloseQAVKeyW(key);
  });
  done.post();
  EXPECT_EQ(join(user), 0);
  // Once the user lets go, the name is free and root's calls succeed again.
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, u"Held", 5), ERROR_SUCCESS);
    CloseQAVKeyW(key);
  });
}

TEST_F(MultiUser, AUsersWatchIsToldOfRootsWritesAndHoldsNothingUp) {
  Signal watching, written;
  pid_t user = spawnAsUser([&] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(key, TRUE, event), ERROR_SUCCESS);
    watching.post();
    ASSERT_TRUE(written.wait());
    // The server set the user's event for root's write.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseQAVKeyW(key);
  });
  ASSERT_TRUE(watching.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    for (DWORD i = 0; i < 200; ++i) ASSERT_EQ(qav_writeDWORDW(key, u"Counter", i), ERROR_SUCCESS);
    CloseQAVKeyW(key);
  });
  written.post();
  EXPECT_EQ(join(user), 0);
}

}  // namespace
