// The printer list: local queues and connections opened by name, their
// driver data, the listing of connections and the printer records.
#include <cstring>
#include <vector>

#include "advapi32/reg_fixture.h"
#include "qv/spool.h"
#include "win32/winspool.h"

namespace {

using qv::spool::dwordValue;

// Adds printers and connections through qv::spool, then opens, reads, changes and lists them
// through the Win32 calls. Both kinds end up as registry keys, which some tests open directly to
// check where the data lives. The fixture creates no printer, so each test adds its own before
// calling open(), which yields null on refusal, or engineType(), which yields 255 on failure. The
// Windows version set in the environment decides where a connection's data is cached.
class SpoolTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    setenv("QV_SETTING_WINDOWS_VERSION", "nt6", 1);
  }
  void TearDown() override {
    // Also undoes the version that the connection test sets for each of its cases.
    unsetenv("QV_SETTING_WINDOWS_VERSION");
    RegistryTest::TearDown();
  }
  static HANDLE open(const char16_t* name, ACCESS_MASK access = PRINTER_READ) {
    PRINTER_DEFAULTSW d{nullptr, nullptr, access};
    HANDLE h = nullptr;
    // A refusal is returned as null without failing the test, since some tests expect it.
    if (!OpenPrinterW(const_cast<LPWSTR>(name), &h, &d)) return nullptr;
    return h;
  }
  // Returns the stored number only if the call succeeds with a REG_DWORD of exactly 4 bytes;
  // everything else gives 255, so tests store other values, such as 12 or 13. `err` is optional
  // and receives the raw result code.
  static DWORD engineType(HANDLE h, DWORD* err = nullptr) {
    DWORD type = 0, v = 255, needed = 0;
    DWORD e = GetPrinterDataW(h, const_cast<LPWSTR>(u"QLG_EngineType"), &type, reinterpret_cast<BYTE*>(&v), 4, &needed);
    if (err) *err = e;
    return e == ERROR_SUCCESS && type == REG_DWORD && needed == 4 ? v : 255;
  }
};

}  // namespace

TEST_F(SpoolTest, ALocalQueueGivesItsDriverData) {
  ASSERT_EQ(qv::spool::addPrinter(u"Card Printer Kelbor Series", {dwordValue(u"QLG_EngineType", 13)}), ERROR_SUCCESS);
  // Opening ignores case: the queue was added with different capitals.
  HANDLE h = open(u"card printer KELBOR series");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(engineType(h), 13u);

  DWORD type = 0, needed = 0;
  BYTE small[2];
  // Two bytes are too few for a DWORD, yet the needed size of 4 and the type are still reported,
  // so a caller can retry with a larger buffer.
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"QLG_EngineType"), &type, small, sizeof small, &needed),
            DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(type, REG_DWORD);
  // A missing value is reported as not found, even though the buffer is just as small.
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"DriverClass"), &type, small, sizeof small, &needed),
            DWORD(ERROR_FILE_NOT_FOUND));
  // Narrow form, same data.
  DWORD v = 0;
  ASSERT_EQ(GetPrinterDataA(h, const_cast<LPSTR>("QLG_EngineType"), &type, reinterpret_cast<BYTE*>(&v), 4, &needed),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(v, 13u);
  EXPECT_TRUE(ClosePrinter(h));
  // A closed handle must be recognised as stale: closing it again fails cleanly, and reading
  // through it gives the 255 fallback.
  EXPECT_FALSE(ClosePrinter(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(engineType(h), 255u);

  // The printer lives where the state store looks for it.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"System\\CurrentControlSet\\control\\Print\\Printers\\Card Printer Kelbor Series\\"
                          u"PrinterDriverData",
                          0, KEY_READ, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(getDword(k, u"QLG_EngineType"), 13u);
  RegCloseKey(k);
}

TEST_F(SpoolTest, UnknownAndMalformedNamesAreRefused) {
  ASSERT_EQ(qv::spool::addPrinter(u"Known"), ERROR_SUCCESS);
  std::u16string tooLong(300, u'x');
  // The list covers an unknown name, an empty one, network names lacking a server or printer part,
  // a path reaching below a printer's key, a local queue addressed through a server, and an
  // overlong name.
  const char16_t* names[] = {
      u"Unknown",     u"", u"\\\\", u"\\\\server", u"\\\\server\\", u"Known\\PrinterDriverData", u"\\\\srv\\Known",
      tooLong.c_str()};
  for (const char16_t* n : names) {
    // Starting from a non-null value proves that a failed open resets the handle.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(OpenPrinterW(const_cast<LPWSTR>(n), &h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_NAME));
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_FALSE(OpenPrinterW(const_cast<LPWSTR>(u"Known"), nullptr, nullptr));
  EXPECT_EQ(GetPrinterDataW(nullptr, const_cast<LPWSTR>(u"x"), nullptr, nullptr, 0, nullptr),
            DWORD(ERROR_INVALID_HANDLE));
  // Printer names become registry key names, where a backslash would separate two levels.
  EXPECT_EQ(qv::spool::addPrinter(u"Bad\\Name"), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(SpoolTest, SettingDataNeedsTheRightToAdminister) {
  ASSERT_EQ(qv::spool::addPrinter(u"Queue"), ERROR_SUCCESS);
  HANDLE user = open(u"Queue", PRINTER_READ);
  ASSERT_NE(user, nullptr);
  DWORD five = 5;
  // The same call is made below with PRINTER_ALL_ACCESS and succeeds, so only the access asked for
  // at opening makes the difference.
  EXPECT_EQ(SetPrinterDataW(user, const_cast<LPWSTR>(u"DriverClass"), REG_DWORD, reinterpret_cast<BYTE*>(&five), 4),
            DWORD(ERROR_ACCESS_DENIED));
  HANDLE admin = open(u"Queue", PRINTER_ALL_ACCESS);
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(SetPrinterDataW(admin, const_cast<LPWSTR>(u"DriverClass"), REG_DWORD, reinterpret_cast<BYTE*>(&five), 4),
            DWORD(ERROR_SUCCESS));
  // An empty binary value reads back as zero bytes.
  ASSERT_EQ(SetPrinterDataW(admin, const_cast<LPWSTR>(u"Wake up LM"), REG_BINARY, nullptr, 0), DWORD(ERROR_SUCCESS));
  // The preset 99 shows that the call really writes the size of zero.
  DWORD type = 0, needed = 99, v = 0;
  BYTE buf[8];
  EXPECT_EQ(GetPrinterDataW(user, const_cast<LPWSTR>(u"Wake up LM"), &type, buf, sizeof buf, &needed),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(type, REG_BINARY);
  // The value set through the admin handle is visible through the read-only handle opened earlier.
  ASSERT_EQ(GetPrinterDataW(user, const_cast<LPWSTR>(u"DriverClass"), &type, reinterpret_cast<BYTE*>(&v), 4, &needed),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(v, 5u);
  ClosePrinter(user);
  ClosePrinter(admin);
}

TEST_F(SpoolTest, ConnectionsAreOpenedListedAndKeepTheirData) {
  // Pairs a Windows version with the registry key where that version caches the connection.
  struct Case {
    const char* version;
    const char16_t* cacheKey;  // below HKEY_LOCAL_MACHINE
  };
  // Under nt6 the last key is the printer's GUID, under nt5 its name, and the provider part of the
  // path differs too.
  const Case cases[] = {
      {"nt6",
       u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\Client Side Rendering Print "
       u"Provider\\Servers\\PRINTSRV\\Printers\\{0A1B2C3D-0000-4000-8000-00000000ABCD}"},
      {"nt5",
       u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\LanMan Print "
       u"Services\\Servers\\PRINTSRV\\Printers\\Rendal Series"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    setenv("QV_SETTING_WINDOWS_VERSION", c.version, 1);
    qv::spool::Connection conn;
    conn.server = u"PRINTSRV";
    conn.printer = u"Rendal Series";
    conn.shareName = u"CARDS";
    conn.guidPrinter = u"{0A1B2C3D-0000-4000-8000-00000000ABCD}";
    conn.driverData = {dwordValue(u"QLG_EngineType", 12)};
    ASSERT_EQ(qv::spool::addConnection(conn), ERROR_SUCCESS);
    // Index 2 is the version digit: "nt6" gives '6' and selects the GUID, "nt5" gives '5' and
    // selects the printer name.
    EXPECT_EQ(qv::spool::connectionCachePath(u"PRINTSRV", c.version[2] == '6' ? conn.guidPrinter : conn.printer),
              c.cacheKey);

    // By printer part and by share name.
    for (const char16_t* name : {u"\\\\PRINTSRV\\Rendal Series", u"\\\\printsrv\\cards"}) {
      // The second spelling uses the share name, and both its server and share parts differ in
      // case from what was added.
      HANDLE h = open(name);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(engineType(h), 12u);
      ClosePrinter(h);
    }
    HKEY k = nullptr;
    // The driver data is kept in the machine-wide cache, next to the per-user entry checked below.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(c.cacheKey) + u"\\PrinterDriverData").c_str(), 0,
                            KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // The per-user key is the network name with commas for backslashes: \\PRINTSRV\Rendal Series
    // becomes ,,PRINTSRV,Rendal Series.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Printers\\Connections\\,,PRINTSRV,Rendal Series", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // Deleting must remove the cached key and make the name unopenable. It also clears the way for
    // the next case, which adds the same connection again.
    ASSERT_EQ(qv::spool::deleteConnection(u"PRINTSRV", u"Rendal Series"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.cacheKey, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open(u"\\\\PRINTSRV\\Rendal Series"), nullptr);
  }
}

TEST_F(SpoolTest, EnumeratingConnectionsSizesAndFillsTheRecords) {
  // This queue must stay out of the connection listings, whose count is 2, and be the only entry
  // in the local one.
  ASSERT_EQ(qv::spool::addPrinter(u"Local Only"), ERROR_SUCCESS);
  for (const char16_t* p : {u"Molvik Series", u"Dorvik"}) {
    qv::spool::Connection c;
    c.server = u"srv";
    c.printer = p;
    // One connection gets no share name; the listing then shows its printer name as the share.
    c.shareName = std::u16string(p) == u"Dorvik" ? u"DorvikShare" : u"";
    ASSERT_EQ(qv::spool::addConnection(c), ERROR_SUCCESS);
  }
  DWORD needed = 0, count = 99;
  // Asking with no buffer is how a caller learns the size. It fails by design, with a count of 0.
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(count, 0u);
  // The size covers the strings as well as the two fixed records.
  ASSERT_GT(needed, 2 * sizeof(PRINTER_INFO_2W));
  // One byte short still fails and writes nothing.
  std::vector<BYTE> buf(needed + 16, 0xEE);
  // The failed call must store the full size again, because the next call passes `needed` as its
  // buffer length.
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, buf.data(), needed - 1, &needed, &count));
  EXPECT_EQ(buf[0], 0xEE);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, buf.data(), needed, &needed, &count));
  ASSERT_EQ(count, 2u);
  // The 16 spare bytes past the stated length act as a guard; the first one must keep its fill
  // value.
  EXPECT_EQ(buf[needed], 0xEE);
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  // Molvik was added first but Dorvik is listed first, so the order is not that of adding.
  EXPECT_EQ(std::u16string(info[0].pPrinterName), u"\\\\srv\\Dorvik");
  EXPECT_EQ(std::u16string(info[0].pShareName), u"DorvikShare");
  EXPECT_EQ(std::u16string(info[0].pServerName), u"\\\\srv");
  EXPECT_EQ(std::u16string(info[1].pPrinterName), u"\\\\srv\\Molvik Series");
  EXPECT_EQ(std::u16string(info[1].pShareName), u"Molvik Series");
  for (DWORD i = 0; i < count; ++i) {
    // Strings must lie inside the caller's buffer, so that freeing it releases the records and
    // their text together.
    auto* s = reinterpret_cast<BYTE*>(info[i].pPrinterName);
    EXPECT_TRUE(s >= buf.data() && s < buf.data() + needed);
  }

  ASSERT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, nullptr, 0, &needed, &count));
  std::vector<BYTE> buf4(needed);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, buf4.data(), needed, &needed, &count));
  ASSERT_EQ(count, 2u);
  auto* info4 = reinterpret_cast<PRINTER_INFO_4W*>(buf4.data());
  EXPECT_EQ(std::u16string(info4[1].pPrinterName), u"\\\\srv\\Molvik Series");
  EXPECT_TRUE(info4[1].Attributes & PRINTER_ATTRIBUTE_NETWORK);

  // The narrow call with the local flag finds one printer, so the two connections are filtered
  // out.
  ASSERT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &count));
  std::vector<BYTE> bufA(needed);
  ASSERT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, bufA.data(), needed, &needed, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(reinterpret_cast<PRINTER_INFO_4A*>(bufA.data())->pPrinterName, "Local Only");

  // An unsupported level is reported as such, even when the call only asks for a size.
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 3, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
}

TEST_F(SpoolTest, GetPrinterGivesTheNameOfAHandle) {
  ASSERT_EQ(qv::spool::addPrinter(u"Tavren Series"), ERROR_SUCCESS);
  HANDLE h = open(u"tavren series");
  ASSERT_NE(h, nullptr);
  for (DWORD level : {4u, 5u}) {
    BYTE buf[540];
    DWORD needed = 0;
    ASSERT_TRUE(GetPrinterW(h, level, buf, sizeof buf, &needed));
    // The stored name, not the spelling used to open it.
    LPWSTR name = level == 4 ? reinterpret_cast<PRINTER_INFO_4W*>(buf)->pPrinterName
                             : reinterpret_cast<PRINTER_INFO_5W*>(buf)->pPrinterName;
    EXPECT_EQ(std::u16string(name), u"Tavren Series");
  }
  DWORD needed = 0;
  BYTE tiny[8];
  // Eight bytes cannot hold even the fixed record, so the call fails and reports the size it
  // needs.
  EXPECT_FALSE(GetPrinterW(h, 5, tiny, sizeof tiny, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, sizeof tiny);
  ClosePrinter(h);
}
