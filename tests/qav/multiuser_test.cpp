// The spooler side (root) and an ordinary user share one machine server:
// one state, the store's access lists enforced by the server. Needs root,
// to drop a child to the ordinary user: QV_TEST_USER names it (CI makes one
// for the run), else "nobody".
#include <pwd.h>
#include <qav/qav.h>
#include <qv/spool.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "advapi32/machine_server.h"
#include "support/object_server.h"
#include "qv/objproto.h"
#include "qav/counter.h"
#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

constexpr char16_t kPrinter[] = u"Shared P1";
constexpr std::uint32_t kMaxHandles = 5000, kMaxObjects = 500, kMaxWatches = 300, kRequestTimeoutMs = 1000;
const std::pair<const char*, const char*> kServerLimits[] = {
    {"QV_SETTING_KERNEL_MAX_HANDLES_PER_USER", "5000"},
    {"QV_SETTING_KERNEL_MAX_OBJECTS_PER_USER", "500"},
    {"QV_SETTING_KERNEL_MAX_WATCHES_PER_USER", "300"},
    {"QV_SETTING_KERNEL_STALLED_REQUEST_MS", "1000"},
};
constexpr std::uint32_t kMaxConnections = 64;  // the default
const std::u16string kPrinterKey = kPrinters + u"Shared P1";

class MultiUser : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run a second user";
    const passwd* pw = qvtest::ordinaryUser();
    ASSERT_NE(pw, nullptr) << "no such user";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // A machine server of the test's own, as systemd would run it.
    ::chmod(dir_.c_str(), 0755);
    socket_ = (dir_ / "objserver.sock").string();
    registry_ = (dir_ / "registry").string();
    // Limits low enough for a test to reach.
    for (const auto& [key, value] : kServerLimits) ::setenv(key, value, 1);
    const bool started = server_.start(socket_, registry_);
    for (const auto& [key, value] : kServerLimits) ::unsetenv(key);
    ASSERT_TRUE(started);
    setEnv("QV_SETTING_KERNEL_SERVER", socket_);
    setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "1500");
    inChild([] { seedCounter(kPrinter); });
  }
  void TearDown() override {
    server_.stop();
    ProcessTest::TearDown();
  }
  // Runs body as the ordinary user, in a child of its own.
  pid_t spawnAsUser(const std::function<void()>& body) { return spawnAs(uid_, gid_, body); }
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

// Two thousand each: one lost update in a few hundred is enough to show.
TEST_F(MultiUser, RootAndAUserIncrementOneValueExactly) {
  constexpr int kTimes = 2000;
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
    alignas(8) BYTE aclBytes[256] = {};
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
    // Only a hang fails here: ten times the two waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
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

// ---- a user who tries to exhaust the server

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

using Clock = std::chrono::steady_clock;

// Whether the server hangs up on fd within `ms`.
bool hungUpWithin(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t buf[64];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

pid_t serverPidAt(const std::string& path) {
  const int fd = qvtest::rawConnect(path);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd >= 0) ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  if (fd >= 0) ::close(fd);
  return cred.pid;
}

// The server's memory, a while after a user left, is within a tenth of
// what it was before. Under AddressSanitizer freed memory is held back on
// purpose, so there the figure says nothing and is not compared.
void expectMemoryBack(pid_t server, std::size_t before) {
#if defined(__SANITIZE_ADDRESS__)
  (void)server;
  (void)before;
#else
  std::size_t after = 0;
  for (int i = 0; i < 600; ++i) {  // up to 30 s: only a server that keeps it waits that out
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = qvtest::rssKiB(server);
    if (after <= before + before / 10) break;
  }
  EXPECT_LE(after, before + before / 10) << "before " << before << " KiB";
#endif
}

// Root's ordinary calls, each answered (a call kept waiting would hang the
// child past its limit).
void rootIsServed() {
  HKEY key = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
  ASSERT_NE(key, nullptr);
  DWORD value = 0;
  EXPECT_EQ(qav_readDWORDW(key, u"Counter", &value), ERROR_SUCCESS);
  EXPECT_EQ(qav_writeDWORDW(key, u"Counter", value + 1), ERROR_SUCCESS);
  CloseQAVKeyW(key);
  HANDLE m = CreateMutexW(nullptr, FALSE, u"root's own");
  EXPECT_NE(m, nullptr);
  CloseHandle(m);
}

// A refusal at once says the quota (a store that tried its locks again
// would fail otherwise, after its lock wait); the time only catches a
// refusal that hangs, and is a thousand times what one takes.
constexpr auto kAtOnce = std::chrono::seconds(5);

TEST_F(MultiUser, AUserWhoTakesAllItMayLeavesRootServedAndItsMemoryBack) {
  const pid_t server = serverPidAt(socket_);
  ASSERT_GT(server, 0);
  inChild([] { rootIsServed(); });
  const std::size_t before = qvtest::rssKiB(server);
  ASSERT_GT(before, 0u);
  Signal holding, done;
  const std::string socket = socket_;
  pid_t user = spawnAsUser([&] {
    // Watches: one event, one handle per watch.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::u16string cardCount = kPrinterKey + u"\\QAV\\PrinterStatus\\CardCount";
    std::vector<HKEY> keys;
    LONG err = ERROR_SUCCESS;
    for (std::uint32_t i = 0; i <= kMaxWatches && err == ERROR_SUCCESS; ++i) {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, cardCount.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
      keys.push_back(key);
      err = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
    }
    EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(keys.size(), kMaxWatches + 1);
    // Objects, with the longest names the library takes.
    std::vector<HANDLE> objects;
    for (std::uint32_t i = 0; i <= kMaxObjects; ++i) {
      std::u16string name(MAX_PATH - 8, u'n');
      for (std::uint32_t v = i, d = 0; d < 8; ++d, v /= 10) name.push_back(char16_t(u'0' + v % 10));
      HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
      if (!m) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));
        break;
      }
      objects.push_back(m);
    }
    EXPECT_EQ(objects.size() + 1, kMaxObjects);  // the event is one
    // Handles.
    for (err = ERROR_SUCCESS; err == ERROR_SUCCESS && keys.size() <= kMaxHandles;) {
      HKEY key = nullptr;
      err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, cardCount.c_str(), 0, KEY_READ, &key);
      if (err == ERROR_SUCCESS) keys.push_back(key);
    }
    EXPECT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(keys.size() + objects.size() + 1, kMaxHandles);
    // Connections: the rest of them, then a refusal at once.
    std::vector<int> conns;
    std::uint32_t status = 0;
    while (status == 0 && conns.size() < kMaxConnections) {
      const int fd = qvtest::rawConnect(socket);
      ASSERT_GE(fd, 0);
      conns.push_back(fd);
      status = qvtest::answerStatus(fd, qvtest::helloFrame());
    }
    EXPECT_EQ(status, DWORD(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_EQ(conns.size(), kMaxConnections);  // one is the library's
    const auto start = Clock::now();
    const int more = qvtest::rawConnect(socket);
    EXPECT_EQ(qvtest::answerStatus(more, qvtest::helloFrame()), DWORD(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_LT(Clock::now() - start, kAtOnce);
    ::close(more);
    // A new thread of the library needs a connection of its own: it fails
    // at once and says why.
    std::jthread([] {
      const auto began = Clock::now();
      EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));
      EXPECT_LT(Clock::now() - began, kAtOnce);
    }).join();
    holding.post();
    ASSERT_TRUE(done.wait(60000));
  });
  ASSERT_TRUE(holding.wait(60000));
  inChild([] { rootIsServed(); });
  done.post();
  EXPECT_EQ(join(user), 0);
  // The server learns of the end, drops what the user held and, once idle,
  // gives the memory back.
  expectMemoryBack(server, before);
  inChild([] { rootIsServed(); });
}

// A user at its handle limit gets the quota refusal from the store at once,
// with a line that says which limit, not ERROR_GEN_FAILURE after seconds of
// trying its locks again.
TEST_F(MultiUser, AUserAtItsHandleLimitIsRefusedByTheStoreAtOnce) {
  asUser([] {
    HKEY cards = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(cards, nullptr);
    DWORD value = 0;
    ASSERT_EQ(qav_readDWORDW(cards, u"Counter", &value), ERROR_SUCCESS);
    const std::u16string cardCount = kPrinterKey + u"\\QAV\\PrinterStatus\\CardCount";
    std::vector<HKEY> keys;
    for (LONG err = ERROR_SUCCESS; err == ERROR_SUCCESS && keys.size() <= kMaxHandles;) {
      HKEY key = nullptr;
      err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, cardCount.c_str(), 0, KEY_READ, &key);
      if (err == ERROR_SUCCESS)
        keys.push_back(key);
      else
        ASSERT_EQ(err, ERROR_NOT_ENOUGH_QUOTA);
    }
    OwnStderr err;
    const auto start = Clock::now();
    EXPECT_EQ(qav_readDWORDW(cards, u"NeverLockedBefore", &value), ERROR_NOT_ENOUGH_QUOTA);
    SetLastError(0);
    EXPECT_EQ(OpenQAVKeyW(kPrinter, u"PrinterStatus\\Other"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_LT(Clock::now() - start, kAtOnce);
    const std::string said = err.said();
    EXPECT_NE(said.find("kernel.max_handles_per_user"), std::string::npos) << said;
    // Handles given back, the store works again.
    for (HKEY key : keys) RegCloseKey(key);
    EXPECT_EQ(qav_readDWORDW(cards, u"Counter", &value), ERROR_SUCCESS);
    EXPECT_EQ(qav_writeDWORDW(cards, u"NeverLockedBefore", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(cards));
  });
}

TEST_F(MultiUser, OversizedAndStalledRequestsAreCutOff) {
  const pid_t server = serverPidAt(socket_);
  ASSERT_GT(server, 0);
  const std::size_t before = qvtest::rssKiB(server);
  const std::string socket = socket_;
  Signal sending, done;
  pid_t user = spawnAsUser([&] {
    // A frame longer than any request is cut off at its length.
    int fd = qvtest::rawConnect(socket);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qvtest::answerStatus(fd, qvtest::helloFrame()), 0u);
    const std::uint32_t huge = 64u << 20;
    ASSERT_EQ(::send(fd, &huge, 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(hungUpWithin(fd, 1000));
    ::close(fd);
    // An object name longer than the library's.
    fd = qvtest::rawConnect(socket);
    ASSERT_EQ(qvtest::answerStatus(fd, qvtest::helloFrame()), 0u);
    auto w = qv::proto::Writer::request(qv::proto::kCreateMutex);
    w.str16(std::u16string(MAX_PATH + 1, u'x'));
    w.u8(0);
    w.u8(0);
    w.bytes(nullptr, 0);
    EXPECT_EQ(qvtest::answerStatus(fd, w.frame()), qvtest::kHungUp);
    ::close(fd);
    // Eight requests of the largest size, all but their last byte.
    std::vector<int> stalled;
    std::vector<std::uint8_t> body(qv::proto::kMaxFrame + 3, 0);
    std::memcpy(body.data(), &qv::proto::kMaxFrame, 4);
    for (int i = 0; i < 8; ++i) {
      fd = qvtest::rawConnect(socket);
      ASSERT_EQ(qvtest::answerStatus(fd, qvtest::helloFrame()), 0u);
      std::size_t sent = 0;
      while (sent < body.size() - 1) {
        const ssize_t n = ::send(fd, body.data() + sent, body.size() - 1 - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += std::size_t(n);
      }
      stalled.push_back(fd);
    }
    sending.post();
    const auto start = Clock::now();
    // Ten times the request time: only a server that never cuts them fails.
    for (int s : stalled) EXPECT_TRUE(hungUpWithin(s, 10 * int(kRequestTimeoutMs)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kRequestTimeoutMs / 2));
    for (int s : stalled) ::close(s);
    ASSERT_TRUE(done.wait(60000));
  });
  ASSERT_TRUE(sending.wait(60000));
  inChild([] { rootIsServed(); });
  done.post();
  EXPECT_EQ(join(user), 0);
  expectMemoryBack(server, before);
}

}  // namespace
