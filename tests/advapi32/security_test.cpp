// SIDs, ACLs and descriptors, and their use on keys: stored with the key,
// read back, and checked when a key is opened or created.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "advapi32/machine_server.h"
#include "advapi32/reg_fixture.h"

namespace {

// Owns one SID for the length of a scope: the constructor allocates it and the destructor frees
// it. A copy would free the same pointer twice, so pass p around and keep the Sid itself where it
// was made. At most eight sub-authorities fit.
struct Sid {
  PSID p = nullptr;
  Sid(BYTE authority, std::initializer_list<DWORD> subs) {
    // The authority is a six-byte big-endian number, so a one-byte value such as 5 goes into the
    // last byte.
    SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
    // The API takes eight sub-authorities whatever the count says, so the unused ones are passed
    // as zeros.
    DWORD s[8] = {};
    std::copy(subs.begin(), subs.end(), s);
    EXPECT_TRUE(AllocateAndInitializeSid(&a, BYTE(subs.size()), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &p));
  }
  ~Sid() { FreeSid(p); }
};

// Only the pointer to the SID goes into the entry, so the SID must outlive each use of it,
// including the SetEntriesInAclW call that reads it.
EXPLICIT_ACCESS_W grant(PSID sid, DWORD rights, ACCESS_MODE mode = SET_ACCESS) {
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = rights;
  e.grfAccessMode = mode;
  e.grfInheritance = NO_INHERITANCE;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID the name field carries a PSID instead of a string, hence the cast.
  e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return e;
}

// The self-relative descriptor that the state store builds for its keys.
std::vector<BYTE> storeDescriptor(DWORD authenticatedRights) {
  Sid system(5, {SECURITY_LOCAL_SYSTEM_RID});
  Sid admins(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  Sid users(5, {SECURITY_AUTHENTICATED_USER_RID});
  EXPLICIT_ACCESS_W ea[3] = {grant(system.p, KEY_ALL_ACCESS), grant(admins.p, KEY_ALL_ACCESS),
                             grant(users.p, authenticatedRights)};
  PACL acl = nullptr;
  // With rights of 0 the third entry is left out altogether, so authenticated users match no entry
  // and get nothing.
  EXPECT_EQ(SetEntriesInAclW(authenticatedRights ? 3 : 2, ea, nullptr, &acl), ERROR_SUCCESS);
  // The absolute form only points at acl. The list may be freed only after MakeSelfRelativeSD has
  // copied it into rel.
  SECURITY_DESCRIPTOR abs;
  EXPECT_TRUE(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&abs, TRUE, acl, FALSE));
  std::vector<BYTE> rel(1064);
  DWORD len = DWORD(rel.size());
  EXPECT_TRUE(MakeSelfRelativeSD(&abs, rel.data(), &len));
  // Cuts the roomy buffer to the real length. With three entries that is a header of 20 bytes and
  // a DACL of 8 + 20 + 24 + 20 = 72, so 92 bytes. Tests that cut or pad the vector count on its
  // end being the descriptor's end.
  rel.resize(GetSecurityDescriptorLength(rel.data()));
  LocalFree(acl);
  return rel;
}

}  // namespace

TEST(Security, SidsHaveTheirTextFormsAndCompare) {
  struct Case {
    BYTE authority;
    std::initializer_list<DWORD> subs;
    const char16_t* text;
  };
  const Case cases[] = {
      {5, {SECURITY_LOCAL_SYSTEM_RID}, u"S-1-5-18"},
      {5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, u"S-1-5-32-544"},
      {5, {SECURITY_AUTHENTICATED_USER_RID}, u"S-1-5-11"},
      {1, {SECURITY_WORLD_RID}, u"S-1-1-0"},
  };
  for (const Case& c : cases) {
    Sid s(c.authority, c.subs);
    EXPECT_TRUE(IsValidSid(s.p));
    // A SID is 8 fixed bytes and 4 for each sub-authority: 12 for S-1-5-18, 16 for S-1-5-32-544.
    EXPECT_EQ(GetLengthSid(s.p), 8 + 4 * c.subs.size());
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(s.p, &text));
    EXPECT_EQ(std::u16string(text), c.text);
    LocalFree(text);
    Sid same(c.authority, c.subs);
    EXPECT_TRUE(EqualSid(s.p, same.p));
  }
  Sid a(5, {18}), b(5, {19});
  EXPECT_FALSE(EqualSid(a.p, b.p));
  BYTE small[8];
  // S-1-5-18 needs 12 bytes and is offered 8, so the copy must fail and say why.
  EXPECT_FALSE(CopySid(sizeof small, small, a.p));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Security, AclsGrowWithinTheirSpaceAndMergeEntries) {
  Sid users(5, {SECURITY_AUTHENTICATED_USER_RID});
  // Room for two entries and not for three. Each entry here is 8 bytes and a 12-byte SID, 20 in
  // all, so the 8-byte list header and two entries take 48 bytes, and a third would need 68.
  BYTE buf[64];
  auto* acl = reinterpret_cast<PACL>(buf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, users.p));  // 8 + 12 + 12 = 32 bytes
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, KEY_SET_VALUE, users.p));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_WRITE, users.p));  // 56 + 20 > 64
  // The refused entry must leave the list as it was, with its count still 2 and its contents
  // valid.
  EXPECT_EQ(acl->AceCount, 2);
  EXPECT_TRUE(IsValidAcl(acl));
  LPVOID ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
  // Indexes start at 0, so 2 is the first one past the end.
  EXPECT_FALSE(GetAce(acl, 2, &ace));

  // GRANT merges into the trustee's grant; denials go first.
  EXPLICIT_ACCESS_W more = grant(users.p, KEY_WRITE, GRANT_ACCESS);
  PACL merged = nullptr;
  // The old list holds the grant first and the denial second. The result is a new list, freed by
  // the caller, with the denial first and the two grants joined in one entry, so it has two
  // entries and not three.
  ASSERT_EQ(SetEntriesInAclW(1, &more, acl, &merged), ERROR_SUCCESS);
  ASSERT_EQ(merged->AceCount, 2);
  ASSERT_TRUE(GetAce(merged, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
  ASSERT_TRUE(GetAce(merged, 1, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, DWORD(KEY_READ | KEY_WRITE));
  LocalFree(merged);

  // A trustee given by name has to be looked up, so an account that does not exist fails the call.
  EXPLICIT_ACCESS_W byName{};
  byName.grfAccessMode = SET_ACCESS;
  byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  byName.Trustee.ptstrName = const_cast<LPWSTR>(u"No Such Account Anywhere");
  EXPECT_EQ(SetEntriesInAclW(1, &byName, nullptr, &merged), DWORD(ERROR_NONE_MAPPED));
}

// Damages one byte of a valid descriptor per case, so that each refusal can be laid to a single
// field.
TEST(Security, MalformedDescriptorsAreRefused) {
  std::vector<BYTE> good = storeDescriptor(KEY_READ);
  ASSERT_TRUE(IsValidSecurityDescriptor(good.data()));
  struct Case {
    const char* what;
    std::size_t offset;
    BYTE value;
  };
  // Offsets into the self-relative form: header 20 bytes, then the DACL.
  DWORD daclAt = 0;
  // The DACL's offset is the last of the four offsets in the header, at bytes 16 to 19.
  std::memcpy(&daclAt, &good[16], 4);
  // From the DACL's start, the entry count is at 4 and the first entry at 8. Within that entry the
  // kind is at 0, the size at 2 and the SID at 8, whose second byte counts its parts. 0x40 asks
  // for 64 parts where a SID may have 15.
  const Case cases[] = {
      {"revision", 0, 9},
      {"DACL offset beyond the ACEs", 16, 0xF0},
      {"ACE count larger than the list", daclAt + 4, 40},
      {"ACE size past the list", daclAt + 8 + 2, 0xF0},
      {"ACE of an unknown kind", daclAt + 8, 0x7},
      {"SID with too many parts", daclAt + 8 + 8 + 1, 0x40},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> bad = good;
    // The padding also keeps the false DACL offset of 240 inside the vector, where it finds only
    // zeros.
    bad.resize(bad.size() + 256, 0);  // declared sizes, not the buffer, are the bound
    bad[c.offset] = c.value;
    EXPECT_FALSE(IsValidSecurityDescriptor(bad.data())) << c.what;
  }
}

TEST_F(RegistryTest, DescriptorsAreStoredWithKeysAndReadBack) {
  std::vector<BYTE> sd = storeDescriptor(KEY_READ | KEY_WRITE | DELETE);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.data(), FALSE};
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Secured", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &sa, &k,
                            nullptr),
            ERROR_SUCCESS);
  DWORD size = 0;
  // A null buffer of size 0 asks for the length: the call fails, and size then holds the bytes
  // needed.
  EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> back(size);
  ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, back.data(), &size), ERROR_SUCCESS);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(back.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  LPVOID ace = nullptr;
  // Entry 2 is the one for authenticated users, which storeDescriptor puts last.
  ASSERT_TRUE(GetAce(dacl, 2, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Mask, DWORD(KEY_READ | KEY_WRITE | DELETE));
  Sid users(5, {SECURITY_AUTHENTICATED_USER_RID});
  // The SID lies within the entry itself, starting at SidStart, so its address is the SID.
  EXPECT_TRUE(EqualSid(&allowed->SidStart, users.p));

  // RegSetKeySecurity replaces the DACL and keeps the owner.
  std::vector<BYTE> narrower = storeDescriptor(KEY_READ);
  ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, narrower.data()), ERROR_SUCCESS);
  // The buffer was sized for a DACL alone. Asking for the owner as well needs more, so the first
  // call fails and reports the new size.
  size = DWORD(back.size());
  ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, back.data(), &size),
            ERROR_INSUFFICIENT_BUFFER);
  back.resize(size);
  ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, back.data(), &size),
            ERROR_SUCCESS);
  PSID owner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(back.data(), &owner, &defaulted));
  EXPECT_NE(owner, nullptr);
  ASSERT_TRUE(GetSecurityDescriptorDacl(back.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(GetAce(dacl, 2, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, DWORD(KEY_READ));

  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Secured", 0, KEY_READ, &ro), ERROR_SUCCESS);
  // The handle was opened with KEY_READ, which has no WRITE_DAC, so it cannot change the DACL even
  // though its user could have asked for that right.
  EXPECT_EQ(RegSetKeySecurity(ro, DACL_SECURITY_INFORMATION, sd.data()), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
  RegCloseKey(k);
}

TEST_F(RegistryTest, ADenyEntryWinsOverLaterGrants) {
  HKEY k = create(HKEY_CURRENT_USER, u"Denied");
  Sid everyone(1, {SECURITY_WORLD_RID});
  BYTE buf[128];
  auto* acl = reinterpret_cast<PACL>(buf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  // Entries are appended in the order of the calls, and they are checked in that order, so the
  // denial has to be added before the grant of everything.
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, KEY_SET_VALUE, everyone.p));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, everyone.p));
  SECURITY_DESCRIPTOR abs;
  ASSERT_TRUE(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&abs, TRUE, acl, FALSE));
  ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &abs), ERROR_SUCCESS);
  RegCloseKey(k);
  HKEY h = nullptr;
  // KEY_WRITE contains KEY_SET_VALUE. One denied right refuses the whole open; the rest is not
  // handed out in part.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, KEY_WRITE, &h), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, KEY_READ | KEY_CREATE_SUB_KEY, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  // MAXIMUM_ALLOWED gives what is left after the denial.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, MAXIMUM_ALLOWED, &h), ERROR_SUCCESS);
  // The open succeeded, but the handle came without KEY_SET_VALUE, so the write is what fails.
  EXPECT_EQ(setDword(h, u"v", 1), ERROR_ACCESS_DENIED);
  RegCloseKey(h);

  // An empty DACL opens nothing; no DACL restricts nothing.
  ASSERT_TRUE(InitializeAcl(acl, sizeof buf, ACL_REVISION));
  // The key still has its stored DACL at this point, which grants WRITE_DAC to everyone.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, WRITE_DAC, &h), ERROR_SUCCESS);
  // abs still points at acl, which was just made empty, so the same descriptor now stores a DACL
  // with no entries.
  ASSERT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, &abs), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, KEY_QUERY_VALUE, &h), ERROR_ACCESS_DENIED);
  // The owner may still change the DACL.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, WRITE_DAC | READ_CONTROL, &h), ERROR_SUCCESS);
  // Marks the DACL as absent, which differs from a present one with no entries: the first grants
  // everything, the second nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&abs, FALSE, nullptr, FALSE));
  ASSERT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, &abs), ERROR_SUCCESS);
  RegCloseKey(h);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Denied", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  RegCloseKey(h);
}

// An ordinary local user against keys made by root with the store's DACLs.
TEST_F(RegistryTest, AnOrdinaryUserIsHeldToTheKeysDescriptors) {
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root: this one drops to another user";
  // Both sides reach one machine server; only it reads the hives.
  chmod(dir_.c_str(), 0755);
  qvtest::MachineServer server;
  ASSERT_TRUE(server.start(dir_ + "/objserver.sock", dir_ + "/machine"));
  // Set before the keys are made, so that they are made through this server, and inherited by the
  // child.
  setenv("QV_SETTING_KERNEL_SERVER", server.socket().c_str(), 1);
  std::vector<BYTE> adminsOnly = storeDescriptor(0);
  std::vector<BYTE> shared = storeDescriptor(KEY_READ | KEY_WRITE | DELETE);
  for (auto [name, sd] : {std::pair{u"AdminsOnly", &adminsOnly}, std::pair{u"Shared", &shared}}) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->data(), FALSE};
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setDword(k, u"v", 1), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  const std::string machine = dir_ + "/machine/machine.db";
  // Each failed check sets a bit of its own, so the result names them all: 5 would mean that
  // AdminsOnly did not refuse the open (1) and that the write failed (4). A result of 100 means
  // the child could not become the other user.
  int rc = inChild([machine] {
    if (!qvtest::becomeUser(65534, 65534)) return 100;
    HKEY k = nullptr;
    int failures = 0;
    // The hive file is the server's alone.
    if (FILE* f = fopen(machine.c_str(), "rb")) {
      fclose(f);
      failures |= 64;
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"AdminsOnly", 0, KEY_READ, &k) != ERROR_ACCESS_DENIED) failures |= 1;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ | KEY_WRITE, &k) != ERROR_SUCCESS) failures |= 2;
    DWORD v = 2;
    if (RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != ERROR_SUCCESS) failures |= 4;
    RegCloseKey(k);
    // Shared grants users reading, writing and DELETE, but not WRITE_DAC, and root owns the key,
    // so the owner's right to change the DACL does not help here.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, WRITE_DAC, &k) != ERROR_ACCESS_DENIED) failures |= 8;
    // The machine hive's root lets users read, not create.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Mine", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) !=
        ERROR_ACCESS_DENIED)
      failures |= 16;
    // Under Shared the same user may create a key, because KEY_WRITE includes KEY_CREATE_SUB_KEY.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared\\Sub", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      failures |= 32;
    return failures;
  });
  EXPECT_EQ(rc, 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  // Root wrote 1 and the child 2, so reading 2 shows that the child's write reached the key root
  // sees.
  EXPECT_EQ(getDword(k, u"v"), 2u);
  RegCloseKey(k);
  // Later tests in this process must not look for a server that ends with this test.
  unsetenv("QV_SETTING_KERNEL_SERVER");
}

TEST(Security, TheSecurityLibraryIsFoundByItsSystemName) {
  HMODULE lib = LoadLibraryA("ADVAPI32.DLL");
  ASSERT_NE(lib, nullptr);
  // Equal addresses show that the library found by name is the one this program is linked with,
  // not a second copy.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(lib, "SetEntriesInAclW")),
            reinterpret_cast<void*>(&SetEntriesInAclW));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(lib, "MakeSelfRelativeSD")),
            reinterpret_cast<void*>(&MakeSelfRelativeSD));
  FreeLibrary(lib);
}

TEST_F(RegistryTest, ADescriptorWithoutDaclTakesTheParentsDacl) {
  std::vector<BYTE> parentSd = storeDescriptor(KEY_READ | KEY_WRITE);
  SECURITY_ATTRIBUTES sa{sizeof sa, parentSd.data(), FALSE};
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"P", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &parent, nullptr),
            ERROR_SUCCESS);
  // A freshly initialized descriptor is valid but has no DACL, so the three entries counted below
  // can only come from the parent.
  SECURITY_DESCRIPTOR bare;
  ASSERT_TRUE(InitializeSecurityDescriptor(&bare, SECURITY_DESCRIPTOR_REVISION));
  sa.lpSecurityDescriptor = &bare;
  HKEY child = nullptr;
  ASSERT_EQ(RegCreateKeyExW(parent, u"C", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &child, nullptr), ERROR_SUCCESS);
  BYTE buf[512];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegGetKeySecurity(child, DACL_SECURITY_INFORMATION, buf, &size), ERROR_SUCCESS);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(buf, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  EXPECT_EQ(dacl->AceCount, 3);
  RegCloseKey(child);

  SECURITY_DESCRIPTOR broken;
  ASSERT_TRUE(InitializeSecurityDescriptor(&broken, SECURITY_DESCRIPTOR_REVISION));
  broken.Revision = 7;
  sa.lpSecurityDescriptor = &broken;
  EXPECT_EQ(RegCreateKeyExW(parent, u"D", 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &child, nullptr),
            ERROR_INVALID_SECURITY_DESCR);
  // child still held the value of the handle closed above, so null here shows that the failed call
  // cleared its output.
  EXPECT_EQ(child, nullptr);
  RegCloseKey(parent);
}

// Descriptors damaged in the hive file: the key opens for no one and its
// security reads as corrupt; nothing is read beyond the stored bytes.
TEST_F(RegistryTest, ADamagedStoredDescriptorOpensNothing) {
  std::vector<BYTE> good = storeDescriptor(KEY_READ | KEY_WRITE);
  DWORD daclAt = 0;
  std::memcpy(&daclAt, &good[16], 4);
  struct Case {
    const char* what;
    std::vector<BYTE> blob;
  };
  std::vector<Case> cases;
  // Six bytes short of the end falls inside the SID of the last entry.
  cases.push_back({"cut inside the DACL", std::vector<BYTE>(good.begin(), good.end() - 6)});
  cases.push_back({"cut inside the header", std::vector<BYTE>(good.begin(), good.begin() + 12)});
  std::vector<BYTE> far = good;
  // The offset is stored low byte first, so these two bytes make it 0xFFF0, or 65520, far past the
  // descriptor's end.
  far[16] = 0xF0, far[17] = 0xFF;
  cases.push_back({"DACL offset past the end", far});
  std::vector<BYTE> count = good;
  count[daclAt + 4] = 0xFF;
  cases.push_back({"more ACEs than bytes", count});
  std::vector<BYTE> notRelative = good;
  // The self-relative flag is 0x8000 in the control word at bytes 2 and 3, so it is the top bit of
  // byte 3. Without it the offsets would have to be taken as pointers.
  notRelative[3] &= 0x7F;
  cases.push_back({"absolute form stored", notRelative});

  HKEY k = create(HKEY_LOCAL_MACHINE, u"Damaged");
  RegCloseKey(k);
  qv::reg::closeHives();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The opens at the end of each pass use the hive again, so it is let go before its file is
    // changed directly.
    releaseHives();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/machine.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE keys SET sd = ?1 WHERE fold = ?2", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, c.blob.data(), int(c.blob.size()), SQLITE_TRANSIENT);
    // The key's name as the hive stores it for lookup: upper case, two bytes a letter with the
    // high byte first, and no terminator.
    const BYTE fold[] = {0, 'D', 0, 'A', 0, 'M', 0, 'A', 0, 'G', 0, 'E', 0, 'D'};
    sqlite3_bind_blob(st, 2, fold, sizeof fold, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Exactly one row must change; otherwise the checks below would run against an undamaged key.
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);

    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Damaged", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
    HKEY root = nullptr;
    // The damage stays with its key: the root above it still opens.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &root), ERROR_SUCCESS);
    // Passing through the damaged key is not refused. The missing key below it is reported as
    // missing, not as denied.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Damaged\\Below", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    RegCloseKey(root);
  }
}
