// A status monitor run by an ordinary user beside the spooler side (root)
// on one machine server: the calls that need full access to the printer
// work once an administrator granted it to the user or to a group of the
// user, as the README tells. Needs root, to drop a child to the ordinary
// user: QV_TEST_USER names it (CI makes one for the run), else "nobody".
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <functional>

#include "advapi32/machine_server.h"
#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

class MgprMultiUser : public MgprTest {
 protected:
  void SetUp() override {
    MgprTest::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: these run a second user";
    const passwd* pw = qvtest::ordinaryUser();
    ASSERT_NE(pw, nullptr) << "no such user";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ::chmod(dir_.c_str(), 0755);
    ASSERT_TRUE(server_.start((dir_ / "objserver.sock").string(), (dir_ / "registry").string()));
    setEnv("QV_SETTING_KERNEL_SERVER", server_.socket());
  }
  void TearDown() override {
    server_.stop();
    MgprTest::TearDown();
  }
  void asUser(const std::function<void()>& body) {
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    EXPECT_CHILD_PASSED(join(spawn([=] {
      ASSERT_TRUE(qvtest::becomeUser(uid, gid));
      ::setenv("HOME", "/nonexistent", 1);
      body();
    })));
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  qvtest::MachineServer server_;
};

// Gives S-1-22-<kind>-<id> (kind 1 a user, 2 a group) read and write on
// the printer's key, or takes it back, as an administrator would.
void changeAccess(DWORD kind, DWORD id, ACCESS_MODE mode) {
  const std::u16string path = u"System\\CurrentControlSet\\Control\\Print\\Printers\\" + std::u16string(kPrinterW);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key), ERROR_SUCCESS);
  DWORD size = 0;
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> current(size);
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, current.data(), &size), ERROR_SUCCESS);
  BOOL present = FALSE, defaulted = FALSE;
  PACL old = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(current.data(), &present, &old, &defaulted));
  SID_IDENTIFIER_AUTHORITY unixAuthority = {{0, 0, 0, 0, 0, 22}};
  PSID sid = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&unixAuthority, 2, kind, id, 0, 0, 0, 0, 0, 0, &sid));
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = KEY_READ | KEY_WRITE;
  entry.grfAccessMode = mode;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, old, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
  LocalFree(acl);
  FreeSid(sid);
  RegCloseKey(key);
}

void helpNameAnswers(bool expected) {
  TCHAR buffer[MAX_PATH] = {};
  DWORD needed = 0;
  SetLastError(0);
  const BOOL ok = MGPR_NAME(GetDriverHelpName)(kPrinter, buffer, sizeof buffer, &needed);
  EXPECT_EQ(ok != FALSE, expected);
  if (!expected) {
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  }
}

TEST_F(MgprMultiUser, FullAccessGrantedToTheUserOrItsGroupOpensTheGatedCalls) {
  addCardPrinter(12);
  asUser([] { helpNameAnswers(false); });
  struct Case {
    const char* who;
    DWORD kind;  // 1 a user, 2 a group
    DWORD id;
  } cases[] = {{"the user", 1, DWORD(uid_)}, {"the user's group", 2, DWORD(gid_)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    inChild([&] { changeAccess(c.kind, c.id, GRANT_ACCESS); });
    asUser([] { helpNameAnswers(true); });
    inChild([&] { changeAccess(c.kind, c.id, REVOKE_ACCESS); });
    asUser([] { helpNameAnswers(false); });
  }
}

}  // namespace
}  // namespace mgprtest
