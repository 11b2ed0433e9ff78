// State keys: where they lie for each kind of printer name, that they are
// volatile and rebuilt after a restart, which keys get the store's access
// list, persistent subkeys and closing.
#include <qav/qav.h>
#include <qv/spool.h>

#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

constexpr char16_t kGuid[] = u"{6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5B}";
// Ends in a backslash, so a server name can be appended directly.
const std::u16string kCsr =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\Client Side Rendering Print "
    u"Provider\\Servers\\";

class StateKeys : public ProcessTest {};

// One row of the path table. The setup runs inside the child, after the version is set, and the
// expected path is the printer's key without the QAV part below it.
struct PathCase {
  const char* version;
  std::u16string name;
  std::function<void()> setup;
  std::u16string expected;  // printer key; empty: the open must fail
};

// Adds a connection on the server "srv". The ASSERT leaves this helper only, so a caller goes on
// after a failure, though the failure is still recorded. With an empty guid the expected key is
// named after the printer instead.
void addConnection(const std::u16string& printer, const std::u16string& guid) {
  qv::spool::Connection c;
  c.server = u"srv";
  c.printer = printer;
  c.guidPrinter = guid;
  ASSERT_EQ(qv::spool::addConnection(c), ERROR_SUCCESS);
}

// Under nt6 a connection's state lies in the server cache, below the GUID if there is one and
// below the printer name otherwise. Under nt5 the server part is dropped and the local printer key
// is used. The rows with an empty path must fail: names too long, a name that reaches into a
// subkey, and no name.
TEST_F(StateKeys, PrinterKeyPathTable) {
  const std::u16string longName(240, u'x');
  const std::u16string longPart(300, u'y');
  const std::vector<PathCase> cases = {
      {"nt6", u"Card A", [] { ASSERT_EQ(qv::spool::addPrinter(u"Card A"), ERROR_SUCCESS); }, kPrinters + u"Card A"},
      {"nt5", u"Card A", [] { ASSERT_EQ(qv::spool::addPrinter(u"Card A"), ERROR_SUCCESS); }, kPrinters + u"Card A"},
      {"nt6", u"\\\\srv\\Card B", [] { addConnection(u"Card B", kGuid); }, kCsr + u"srv\\Printers\\" + kGuid},
      {"nt6", u"\\\\srv\\Card C", [] { addConnection(u"Card C", u""); }, kCsr + u"srv\\Printers\\Card C"},
      // A "GuidPrinter" that is not a GUID is not put into the path.
      {"nt6", u"\\\\srv\\Card E",
       [] {
         // The connection is added without a GUID first, and the bad value is then written into
         // its key. Such a key's name has commas for the backslashes of the connection, so
         // \\srv\Card E is kept as ",,srv,Card E".
         addConnection(u"Card E", u"");
         HKEY key = nullptr;
         ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Printers\\Connections\\,,srv,Card E", 0, KEY_ALL_ACCESS, &key),
                   ERROR_SUCCESS);
         // If this text were put into the path, the key would lie outside the server's own branch.
         // The expected path shows that the printer name is used in its place.
         const std::u16string bad = u"..\\..\\..\\Elsewhere";
         // The length is in bytes and counts the terminator: 18 characters give (18 + 1) * 2 = 38.
         RegSetValueExW(key, u"GuidPrinter", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad.c_str()),
                        static_cast<DWORD>((bad.size() + 1) * 2));
         RegCloseKey(key);
       },
       kCsr + u"srv\\Printers\\Card E"},
      {"nt5", u"\\\\srv\\Card D", [] { ASSERT_EQ(qv::spool::addPrinter(u"Card D"), ERROR_SUCCESS); },
       kPrinters + u"Card D"},
      {"nt6", longName, [] {}, u""},
      {"nt6", u"\\\\srv\\" + longPart, [] {}, u""},
      {"nt5", u"\\\\srv\\" + longPart, [] {}, u""},
      {"nt6", u"\\\\" + longPart + u"\\p", [] {}, u""},
      {"nt6", u"Card A\\PrinterDriverData", [] { ASSERT_EQ(qv::spool::addPrinter(u"Card A"), ERROR_SUCCESS); }, u""},
      {"nt6", u"", [] {}, u""},
  };
  for (const PathCase& c : cases) {
    setEnv("QV_SETTING_WINDOWS_VERSION", c.version);
    inChild([&] {
      // The name is cut to 40 characters for the label, so that the rows with 240 and 300
      // characters do not flood the log.
      const std::string label = std::string(c.version) + " " +
                                std::string(c.name.begin(), c.name.begin() + std::min<std::size_t>(c.name.size(), 40));
      c.setup();
      HKEY key = OpenQAVKeyW(c.name.c_str(), u"PrinterStatus\\ErrorStatus");
      if (c.expected.empty()) {
        EXPECT_EQ(key, nullptr) << label;
        // Leaves the child's body only; the loop goes on with the next row.
        return;
      }
      ASSERT_NE(key, nullptr) << label;
      EXPECT_EQ(qav_writeDWORDW(key, u"Errors", 7), ERROR_SUCCESS) << label;
      EXPECT_TRUE(CloseQAVKeyW(key));
      // The value was written through the library and is read here by its full path. This proves
      // where the key lies, which a read through the same handle would not.
      EXPECT_EQ(readDword(c.expected + u"\\QAV\\PrinterStatus\\ErrorStatus", u"Errors"), 7u) << label;
      EXPECT_TRUE(PrinterRegistryKeyPresentW(c.name.c_str())) << label;
    });
  }
}

TEST_F(StateKeys, NullOrUnknownPrinterFails) {
  inChild([] {
    EXPECT_EQ(OpenQAVKeyW(nullptr, u"PrinterStatus"), nullptr);
    EXPECT_EQ(OpenQAVKeyW(u"Missing", u"PrinterStatus"), nullptr);
    EXPECT_EQ(ZefRegOpenNonVolatileKeyW(u"Missing", u"OptionStation\\Type"), nullptr);
    EXPECT_FALSE(PrinterRegistryKeyPresentW(u"Missing"));
    EXPECT_FALSE(PrinterRegistryKeyPresentW(nullptr));
  });
}

// The restart is played by changing the boot id between two children that work on the same
// registry. What lies under QAV is gone afterwards, while the OptionStation branch, which sits
// beside QAV and not in it, keeps its value 3.
TEST_F(StateKeys, StateKeysVanishAtRestartAndPersistentOnesStay) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card R"), ERROR_SUCCESS);
    HKEY state = OpenQAVKeyW(u"Card R", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(qav_writeDWORDW(state, u"Errors", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(state));
    HKEY option = ZefRegOpenNonVolatileKeyA("Card R", "OptionStation\\Type");
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(qav_writeDWORDA(option, "Option Station 1", 3), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyA(option));
    EXPECT_TRUE(keyExists(kPrinters + u"Card R\\QAV\\PrinterStatus\\ErrorStatus"));
  });
  setEnv("QV_SETTING_REGISTRY_BOOT_ID", "boot-2");
  inChild([] {
    EXPECT_FALSE(keyExists(kPrinters + u"Card R\\QAV"));
    EXPECT_EQ(readDword(kPrinters + u"Card R\\OptionStation\\Type", u"Option Station 1"), 3u);
    // Whoever comes first builds the tree again.
    HKEY state = OpenQAVKeyW(u"Card R", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(state, nullptr);
    // 99 is a marker. The rebuilt key is empty, so the read fails, and a failed read must leave
    // the caller's variable as it was.
    DWORD errors = 99;
    EXPECT_EQ(qav_readDWORDW(state, u"Errors", &errors), ERROR_GEN_FAILURE);
    EXPECT_EQ(errors, 99u);
    EXPECT_TRUE(CloseQAVKeyW(state));
  });
}

// An empty and a null sub path both open the QAV key itself. The handles differ, but what is
// written through one is read through the other, so they stand for the same key.
TEST_F(StateKeys, EmptySubPathOpensTheStateRoot) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card E"), ERROR_SUCCESS);
    HKEY root = OpenQAVKeyW(u"Card E", u"");
    ASSERT_NE(root, nullptr);
    HKEY again = OpenQAVKeyA("Card E", nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(root, again);
    EXPECT_EQ(qav_writeStringW(root, u"Marker", u"here"), ERROR_SUCCESS);
    WCHAR text[16] = {};
    // The length is in bytes and not in characters, so the whole array is 32.
    DWORD length = sizeof text;
    EXPECT_EQ(qav_readW(again, u"Marker", text, &length), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"here");
    EXPECT_TRUE(CloseQAVKeyW(root));
    EXPECT_TRUE(CloseQAVKeyW(again));
  });
}

// Two levels exist beforehand with a wide open list, and the open has to create the two below
// them. The existing ones must keep their descriptor unchanged; only the new ones get the store's
// list.
TEST_F(StateKeys, OnlyKeysCreatedByTheCallGetTheStoreAccessList) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card S"), ERROR_SUCCESS);
    const std::u16string root = kPrinters + u"Card S\\QAV";
    ASSERT_TRUE(createKey(root, REG_OPTION_VOLATILE));
    ASSERT_TRUE(createKey(root + u"\\PrinterStatus", REG_OPTION_VOLATILE));
    ASSERT_TRUE(setWorldDacl(root));
    ASSERT_TRUE(setWorldDacl(root + u"\\PrinterStatus"));
    const auto rootBefore = keySecurity(root);
    const auto statusBefore = keySecurity(root + u"\\PrinterStatus");
    // Two empty descriptors would compare equal and prove nothing, so the snapshot must hold
    // something.
    ASSERT_FALSE(statusBefore.empty());

    HKEY key = OpenQAVKeyW(u"Card S", u"PrinterStatus\\ErrorStatus\\Deeper");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(key));

    EXPECT_EQ(keySecurity(root), rootBefore);
    EXPECT_EQ(keySecurity(root + u"\\PrinterStatus"), statusBefore);
    EXPECT_EQ(daclMasks(root + u"\\PrinterStatus\\ErrorStatus"), kStoreKeyDacl);
    EXPECT_EQ(daclMasks(root + u"\\PrinterStatus\\ErrorStatus\\Deeper"), kStoreKeyDacl);

    // Opening an existing key again changes nothing.
    ASSERT_TRUE(setWorldDacl(root + u"\\PrinterStatus\\ErrorStatus"));
    // The key was given a different list just before, so a second open that wrote the store's list
    // again would show as a change.
    const auto errorBefore = keySecurity(root + u"\\PrinterStatus\\ErrorStatus");
    key = OpenQAVKeyW(u"Card S", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(key));
    EXPECT_EQ(keySecurity(root + u"\\PrinterStatus\\ErrorStatus"), errorBefore);
  });
}

// The descriptor as stored: a header, the owner and the DACL, and the DACL
// its three entries and nothing after them (no bytes of anyone's memory).
TEST_F(StateKeys, TheStoredAccessListIsExactlyItsEntries) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card D"), ERROR_SUCCESS);
    HKEY state = OpenQAVKeyW(u"Card D", u"PrinterStatus");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(state));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"Card D\\QAV\\PrinterStatus").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD length = 0;
    // Called without a buffer to learn the size needed. Its return value is not checked, since the
    // call cannot succeed without room; the second call is the one that counts.
    RegGetKeySecurity(key, info, nullptr, &length);
    std::vector<BYTE> sd(length);
    ASSERT_EQ(RegGetKeySecurity(key, info, sd.data(), &length), ERROR_SUCCESS);
    RegCloseKey(key);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    PSID owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted));
    ASSERT_TRUE(present && acl && owner);
    ASSERT_EQ(acl->AceCount, 3);
    // The sum begins with the ACL header and grows by each entry's own size, so it can be compared
    // with the size the list claims for itself.
    DWORD entries = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(acl, i, &ace));
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The entry structure already contains the first DWORD of the SID, so that is taken off
      // before the SID's full length is added. A SID of 12 bytes gives 12 - 4 + 12 = 20.
      EXPECT_EQ(allowed->Header.AceSize,
                sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(reinterpret_cast<PSID>(&allowed->SidStart)));
      entries += allowed->Header.AceSize;
    }
    EXPECT_EQ(acl->AclSize, entries);
    // Header, owner and list must account for every byte, which leaves no room for a group, an
    // audit list or padding.
    EXPECT_EQ(length, sizeof(SECURITY_DESCRIPTOR_RELATIVE) + GetLengthSid(owner) + entries);
    EXPECT_EQ(daclMasks(kPrinters + u"Card D\\QAV\\PrinterStatus"), kStoreKeyDacl);
  });
}

// Whatever the key above allows, the spooler's printer key and the store's
// keys below it carry their own entries only.
TEST_F(StateKeys, PrinterKeysIgnoreAWideOpenParent) {
  inChild([] {
    // kPrinters ends in a backslash, which is cut off to name the key itself. The parent must be
    // opened wide before the printer is added, because entries are inherited when a key is
    // created.
    ASSERT_TRUE(createKey(kPrinters.substr(0, kPrinters.size() - 1)));
    ASSERT_TRUE(setWorldDacl(kPrinters.substr(0, kPrinters.size() - 1)));
    ASSERT_EQ(qv::spool::addPrinter(u"Card W"), ERROR_SUCCESS);
    // The masks are compared in order, so swapped entries would fail as well.
    const std::vector<DWORD> printerDacl = {KEY_ALL_ACCESS, KEY_ALL_ACCESS, KEY_READ};
    EXPECT_EQ(daclMasks(kPrinters + u"Card W"), printerDacl);
    EXPECT_EQ(daclMasks(kPrinters + u"Card W\\PrinterDriverData"), printerDacl);
    HKEY key = OpenQAVKeyW(u"Card W", u"PrinterStatus\\CardCount");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(key));
    for (const char16_t* sub : {u"\\QAV", u"\\QAV\\PrinterStatus", u"\\QAV\\PrinterStatus\\CardCount"})
      EXPECT_EQ(daclMasks(kPrinters + u"Card W" + sub), kStoreKeyDacl);
  });
}

// The printer's key is given a foreign list first, so any rewrite of it would be seen. Both levels
// created below it get the store's list, not just the last one.
TEST_F(StateKeys, PersistentSubkeyNeverTouchesThePrinterKey) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card P"), ERROR_SUCCESS);
    ASSERT_TRUE(setWorldDacl(kPrinters + u"Card P"));
    const auto printerBefore = keySecurity(kPrinters + u"Card P");
    HKEY key = ZefRegOpenNonVolatileKeyW(u"Card P", u"OptionStation\\Type");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(CloseQAVKeyW(key));
    EXPECT_EQ(keySecurity(kPrinters + u"Card P"), printerBefore);
    EXPECT_EQ(daclMasks(kPrinters + u"Card P\\OptionStation"), kStoreKeyDacl);
    EXPECT_EQ(daclMasks(kPrinters + u"Card P\\OptionStation\\Type"), kStoreKeyDacl);
  });
}

// The path is taken relative to the key passed in, and each level from "A" down to "A\B\C" gets
// the store's list. A path that does not exist is no error: the call returns TRUE and creates
// nothing.
TEST_F(StateKeys, SetRegistryAccessWalksEveryPrefix) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card W"), ERROR_SUCCESS);
    const std::u16string base = kPrinters + u"Card W";
    for (const char16_t* sub : {u"\\A", u"\\A\\B", u"\\A\\B\\C"}) {
      ASSERT_TRUE(createKey(base + sub));
      // Without this foreign list first, keys that already had the store's list would pass with no
      // work done.
      ASSERT_TRUE(setWorldDacl(base + sub));
    }
    HKEY printer = nullptr;
    // The handle itself is open for reading only, and still the lists of the keys below it are
    // changed.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_READ, &printer), ERROR_SUCCESS);
    EXPECT_TRUE(SetRegistryAccessW(printer, u"A\\B\\C", FALSE));
    for (const char16_t* sub : {u"\\A", u"\\A\\B", u"\\A\\B\\C"}) EXPECT_EQ(daclMasks(base + sub), kStoreKeyDacl);
    EXPECT_TRUE(SetRegistryAccessW(printer, u"X\\Y\\Z", FALSE));
    EXPECT_TRUE(SetRegistryAccessA(printer, "X\\", TRUE));
    EXPECT_FALSE(keyExists(base + u"\\X"));
    RegCloseKey(printer);
  });
}

// The kinds 0 and 8 are refused and so is a null handle, while 1 and 7 are accepted for an event.
// Under win9x the call does nothing that can fail: even a null handle of kind 0 gives TRUE.
TEST_F(StateKeys, AllowAllAccessByObjectKind) {
  inChild([] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(qav_AllowAllAccessW(event, QAV_KERNEL_OBJECT_KIND));
    EXPECT_TRUE(qav_AllowAllAccessA(event, 1));
    EXPECT_TRUE(qav_AllowAllAccessW(event, 7));
    EXPECT_FALSE(qav_AllowAllAccessW(event, 0));
    EXPECT_FALSE(qav_AllowAllAccessW(event, 8));
    EXPECT_FALSE(qav_AllowAllAccessW(nullptr, 6));
    CloseHandle(event);
  });
  setEnv("QV_SETTING_WINDOWS_VERSION", "win9x");
  inChild([] { EXPECT_TRUE(qav_AllowAllAccessW(nullptr, 0)); });
}

TEST_F(StateKeys, NarrowFormsReachTheSameKeys) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Card \u00e9"), ERROR_SUCCESS);
    // The narrow byte E9 has to arrive as U+00E9, so the printer added under its wide name is
    // found through the narrow form.
    HKEY key = OpenQAVKeyA("Card \xe9", "PrinterStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeStringA(key, "Name", "caf\xe9"), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyA(key));
    HKEY wide = OpenQAVKeyW(u"Card \u00e9", u"PrinterStatus");
    ASSERT_NE(wide, nullptr);
    WCHAR text[16] = {};
    DWORD length = sizeof text;
    // Reading through the wide form shows that both the value name and its text were converted on
    // the way in.
    EXPECT_EQ(qav_readW(wide, u"Name", text, &length), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"caf\u00e9");
    EXPECT_TRUE(CloseQAVKeyW(wide));
  });
}

}  // namespace
