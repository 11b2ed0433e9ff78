// Printer identification: family guesses, language mapping, connection
// names and the engine type and driver class read from the registry.
#include <ident/printer_ident.h>
#include <qv/spool.h>

#include <cstring>

#include "qav/proc.h"

namespace {

using qavtest::ProcessTest;

// Each row gives a printer name and the number guessed from its text alone; no registry is
// involved. Names that match nothing, the empty one included, give 12. When a name fits two rows,
// the order of the tests inside the function decides, as the Molvik and Zemlin row pins down.
TEST(GuessEngineType, NameTable) {
  const struct {
    const char16_t* name;
    DWORD expected;
  } cases[] = {
      {u"Zemlin 300 Card Printer", 7},
      {u"Vantic Pro", 0},
      {u"Tulvo Lite", 10},
      {u"Nobra Card Printer", 1},
      {u"NB 400", 1},
      {u"Office NB", 1},
      {u"UNBOUND 9", 12},  // the short form only as a word
      {u"Ostral", 11},
      {u"Fennor Series", 11},
      {u"Yarrin Series", 11},
      {u"Hanvel Series", 11},
      {u"Office Molvik Series", 11},
      {u"Rendal Series", 12},
      {u"Walbek Series", 12},
      {u"Gorlan Series", 12},
      {u"Jostra Series", 12},
      {u"Dorvik 2", 14},
      {u"Kelbor Series", 13},
      {u"Umbril Series", 13},
      {u"Loxen Series", 13},
      {u"Tavren Series", 15},
      {u"Molvik Series Zemlin", 7},  // the family test comes first
      {u"zemlin lower case", 12},    // tests are case-sensitive
      {u"Some Other Printer", 12},
      {u"", 12},
  };
  for (const auto& c : cases) {
    // The label narrows each UTF-16 unit to a char, which is enough for the plain ASCII names in
    // this table.
    EXPECT_EQ(GuessEngineTypeFromModel(c.name), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  // The narrow overload must give the same answer as the wide one.
  EXPECT_EQ(GuessEngineTypeFromModel("Tavren Series"), 15u);
}

// A language id holds the primary language in its low ten bits and the regional variant above
// them. 2055 is 2 * 1024 + 7 and maps to 1031, which is 1024 + 7. Only listed variants are folded:
// 6151 is 6 * 1024 + 7, the same language, and still gives 0.
TEST(UserLanguage, MappingTable) {
  const struct {
    WORD in;
    WORD out;
  } cases[] = {
      {1028, 1028}, {1033, 1033},  {1041, 1041}, {1042, 1042}, {1046, 1046}, {2052, 2052}, {1031, 1031},
      {2055, 1031}, {3079, 1031},  {4103, 1031}, {5127, 1031}, {6151, 0},    {1034, 1034}, {2058, 1034},
      {3082, 1034}, {20490, 1034}, {21514, 0},   {1036, 1036}, {6156, 1036}, {7180, 0},    {1040, 1040},
      {2064, 1040}, {3088, 0},     {1049, 0},    {2057, 0},    {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MapUserLangId(c.in), c.out) << c.in;
}

// The sizes count characters including the terminator. "srv" needs 4 and "printer" needs 8, so the
// last row just fits, while 7 for "printer" or 6 for "server" fails. A failure leaves both outputs
// empty, even when only one part was too long. Several backslashes between server and printer
// count as one, but a third one at the start is refused.
TEST(SplitUncName, Table) {
  const struct {
    const char16_t* name;
    std::size_t serverSize;
    std::size_t printerSize;
    BOOL ok;
    const char16_t* server;
    const char16_t* printer;
  } cases[] = {
      {u"\\\\srv\\Card P1", 260, 260, TRUE, u"srv", u"Card P1"},
      {u"\\\\srv\\\\\\Card P1", 260, 260, TRUE, u"srv", u"Card P1"},
      {u"\\\\srv", 260, 260, TRUE, u"srv", u""},
      {u"Card P1", 260, 260, FALSE, u"", u""},
      {u"\\Card", 260, 260, FALSE, u"", u""},
      {u"\\\\\\x", 260, 260, FALSE, u"", u""},
      {u"\\\\server\\p", 6, 260, FALSE, u"", u""},     // server does not fit: no truncation
      {u"\\\\srv\\printer", 260, 7, FALSE, u"", u""},  // printer part does not fit
      {u"\\\\srv\\printer", 4, 8, TRUE, u"srv", u"printer"},
  };
  for (const auto& c : cases) {
    WCHAR server[300];
    WCHAR printer[300];
    // The buffers are filled with a marker and are longer than the largest size passed (300
    // against 260), so the element just past the given size can be looked at without leaving the
    // array.
    std::fill(std::begin(server), std::end(server), u'#');
    std::fill(std::begin(printer), std::end(printer), u'#');
    const BOOL ok = SplitUncName(c.name, server, c.serverSize, printer, c.printerSize, TRUE);
    const std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(ok, c.ok) << label;
    EXPECT_EQ(std::u16string(server), c.server) << label;
    EXPECT_EQ(std::u16string(printer), c.printer) << label;
    // Nothing is written past the sizes given.
    EXPECT_EQ(server[c.serverSize], u'#') << label;
    EXPECT_EQ(printer[c.printerSize], u'#') << label;
  }
  char server[8];
  char printer[8];
  EXPECT_TRUE(SplitUncName("\\\\s\\p", server, sizeof server, printer, sizeof printer, TRUE));
  EXPECT_STREQ(server, "s");
  EXPECT_STREQ(printer, "p");
}

// The accepted shape is braces round hexadecimal digits of either case, with hyphens at fixed
// places. The rejected rows each break one thing: no braces, one digit short, an underscore for a
// hyphen, a relative path inside braces, a letter past F.
TEST(GuidString, Shape) {
  EXPECT_TRUE(IsGuidString(u"{6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5B}"));
  EXPECT_TRUE(IsGuidString(u"{6f1e2a3b-0c4d-4e5f-8a9b-0c1d2e3f4a5b}"));
  for (const char16_t* bad : {u"", u"6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5B", u"{6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5}",
                              u"{6F1E2A3B-0C4D-4E5F-8A9B_0C1D2E3F4A5B}", u"{..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\.}",
                              u"{6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5G}"})
    EXPECT_FALSE(IsGuidString(bad));
}

TEST(ModelRows, HelpFileAndCleaning) {
  EXPECT_EQ(FindModelTableRow(7), nullptr);
  // This has to be an ASSERT: the next line dereferences the row, and a missing one would crash
  // the run instead of failing the test.
  ASSERT_NE(FindModelTableRow(13), nullptr);
  EXPECT_STREQ(FindModelTableRow(13)->modelName, "Kelbor Series");
  // Having no entry is reported as 0 by the cleaning getters and as a null pointer by the help
  // file getter, so callers must test for these.
  EXPECT_EQ(GetModelCleaningFrequency(11), 0u);
  EXPECT_EQ(GetModelCleaningWarning(99), 0u);
  EXPECT_EQ(GetModelHelpFileName<CHAR>(99), nullptr);
}

class IdentRegistry : public ProcessTest {};

// A stored QLG_EngineType is used when there is one. Without it GetEngineType falls back on the
// guess from the name and gives 11, while GetEngineTypeEx with TRUE gives 255. An unknown printer
// and a null name give 255 too.
TEST_F(IdentRegistry, EngineTypeFromDriverDataAndGuess) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Desk 1", {qv::spool::dwordValue(u"QLG_EngineType", 13)}), ERROR_SUCCESS);
    ASSERT_EQ(qv::spool::addPrinter(u"Office Molvik Series"), ERROR_SUCCESS);
    EXPECT_EQ(GetEngineTypeEx(u"Desk 1", TRUE), 13u);
    EXPECT_EQ(GetEngineType("Desk 1"), 13u);
    EXPECT_EQ(GetEngineType(u"Office Molvik Series"), 11u);
    EXPECT_EQ(GetEngineTypeEx(u"Office Molvik Series", TRUE), 255u);
    EXPECT_EQ(GetEngineTypeEx(u"No Such Printer", TRUE), 255u);
    // The cast picks the wide overload; a bare nullptr would fit the narrow one as well.
    EXPECT_EQ(GetEngineTypeEx(static_cast<const WCHAR*>(nullptr), FALSE), 255u);
    EXPECT_STREQ(GetModelHelpFileName<CHAR>(13), "Quendra.CHM");
  });
}

// Reading the class has a side effect: when the value is absent, the default 5 is also stored in
// the printer's driver data. The test reads it back through the registry calls, so it sees the
// stored value and not just the returned one.
TEST_F(IdentRegistry, DriverClassDefaultsToFiveAndIsWrittenBack) {
  inChild([] {
    ASSERT_EQ(qv::spool::addPrinter(u"Desk 2"), ERROR_SUCCESS);
    ASSERT_EQ(qv::spool::addPrinter(u"Desk 3", {qv::spool::dwordValue(u"DriverClass", 8)}), ERROR_SUCCESS);
    EXPECT_EQ(GetDriverClass(u"Desk 2"), 5u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"System\\CurrentControlSet\\Control\\Print\\Printers\\Desk 2\\PrinterDriverData", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, type = 0, length = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"DriverClass", nullptr, &type, reinterpret_cast<BYTE*>(&value), &length),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 5u);
    RegCloseKey(key);
    // A class that is already stored is returned as it stands, here through the narrow form.
    EXPECT_EQ(GetDriverClass("Desk 3"), 8u);
  });
}

// The same connection is looked up under both versions. The version is set before the child
// starts, because the body branches on it.
TEST_F(IdentRegistry, ConnectionEngineTypeFromServerCache) {
  for (const char* version : {"nt5", "nt6"}) {
    setEnv("QV_SETTING_WINDOWS_VERSION", version);
    inChild([] {
      qv::spool::Connection c;
      c.server = u"srv";
      c.printer = u"Far Card";
      c.guidPrinter = u"{6F1E2A3B-0C4D-4E5F-8A9B-0C1D2E3F4A5B}";
      c.driverData = {qv::spool::dwordValue(u"QLG_EngineType", 14)};
      ASSERT_EQ(qv::spool::addConnection(c), ERROR_SUCCESS);
      if (IsWinNT6OrLater()) {
        // There the value lies in the printer's own key of the server cache.
        HKEY key = nullptr;
        const std::u16string path = qv::spool::connectionCachePath(c.server, c.guidPrinter);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // Despite its name this is the data to be stored, 14; the registry type is the REG_DWORD
        // argument beside it.
        const DWORD type = 14;
        RegSetValueExW(key, u"QLG_EngineType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
        RegCloseKey(key);
      }
      EXPECT_EQ(GetEngineTypeFromServerKey(u"\\\\srv\\Far Card"), 14u);
      EXPECT_EQ(GetEngineTypeEx(u"\\\\srv\\Far Card", TRUE), 14u);
      // A name without a server part has no server key to look in, so the answer is 255.
      EXPECT_EQ(GetEngineTypeFromServerKey(u"Far Card"), 255u);
    });
  }
}

// The lookup takes the printer part alone and returns the full connection name, built with the
// share name "cardq" and not with the printer name. A name that matches no connection is copied
// through unchanged and still counts as success.
TEST_F(IdentRegistry, ResolveConnectionNameByPrinterPart) {
  inChild([] {
    qv::spool::Connection c;
    c.server = u"srv";
    c.printer = u"Card Queue";
    c.shareName = u"cardq";
    ASSERT_EQ(qv::spool::addConnection(c), ERROR_SUCCESS);
    WCHAR out[260];
    ASSERT_TRUE(ResolveConnectionName(u"Card Queue", out, std::size(out)));
    EXPECT_EQ(std::u16string(out), u"\\\\srv\\cardq");
    ASSERT_TRUE(ResolveConnectionName(u"Elsewhere", out, std::size(out)));
    EXPECT_EQ(std::u16string(out), u"Elsewhere");
    // "Elsewhere" needs 10 characters with its terminator. With room for 4 the call fails instead
    // of cutting the name short.
    WCHAR tiny[4];
    EXPECT_FALSE(ResolveConnectionName(u"Elsewhere", tiny, std::size(tiny)));
    char narrow[260];
    ASSERT_TRUE(ResolveConnectionName("Card Queue", narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "\\\\srv\\cardq");
  });
}

// The tests build on each other: nt6 answers yes to all three, nt5 to the first two, win9x to
// none. The help file name follows the same split and is all upper case when the system is not NT.
TEST_F(IdentRegistry, SystemTestsFollowThePersonality) {
  const struct {
    const char* version;
    BOOL nt, nt5, nt6;
  } cases[] = {{"nt6", TRUE, TRUE, TRUE}, {"nt5", TRUE, TRUE, FALSE}, {"win9x", FALSE, FALSE, FALSE}};
  for (const auto& c : cases) {
    setEnv("QV_SETTING_WINDOWS_VERSION", c.version);
    inChild([&] {
      EXPECT_EQ(IsWinNT(), c.nt) << c.version;
      EXPECT_EQ(IsWinNT5OrLater(), c.nt5) << c.version;
      EXPECT_EQ(IsWinNT6OrLater(), c.nt6) << c.version;
      const WCHAR* help = GetModelHelpFileName<WCHAR>(11);
      // A null pointer must stop the test here, since the string built from it on the next line
      // would read through it.
      ASSERT_NE(help, nullptr);
      EXPECT_EQ(std::u16string(help), c.nt ? u"Quendra.CHM" : u"QUENDRA.CHM");
    });
  }
}

// The setting runs through the same mapping as the table above: 2058 becomes 1034, and 1049, which
// has no mapping, becomes 0.
TEST_F(IdentRegistry, UserLanguageFromSetting) {
  setEnv("QV_SETTING_USER_LANGUAGE_ID", "2058");
  inChild([] { EXPECT_EQ(GetMappedUserLangId(), 1034); });
  setEnv("QV_SETTING_USER_LANGUAGE_ID", "1049");
  inChild([] { EXPECT_EQ(GetMappedUserLangId(), 0); });
}

}  // namespace
