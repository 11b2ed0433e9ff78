// Error texts from the driver's message library, with their inserts.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

namespace side = qav::side;
using Text = std::basic_string<TCHAR>;

// Latin-1 in the narrow build, as the texts come out of it.
Text text(const char* s) {
  Text out;
  // The step through unsigned char matters where char is signed: 0xD6 must become U+00D6 in the
  // wide build, not the sign-extended 0xFFD6.
  for (; *s; ++s) out.push_back(static_cast<TCHAR>(static_cast<unsigned char>(*s)));
  return out;
}

std::vector<BYTE> statusEntries(std::initializer_list<std::pair<WORD, WORD>> entries) {
  // Same six-byte layout as in errors_test.cpp: {0x0700, 19} becomes 00 00 00 07 13 00.
  std::vector<BYTE> out;
  for (auto [group, value] : entries)
    for (BYTE b : {BYTE(0), BYTE(0), BYTE(group), BYTE(group >> 8), BYTE(value), BYTE(value >> 8)}) out.push_back(b);
  return out;
}

class Messages : public MgprTest {
 protected:
  void SetUp() override {
    MgprTest::SetUp();
    // The path below the system directory must match the one the library builds from the setting
    // made further down. The catalogue is a text file that only takes the name of the DLL.
    const auto dir = dir_ / "sys" / "spool" / "drivers" / "w32x86" / "3";
    std::filesystem::create_directories(dir);
    // The driver's message catalogue, where the library looks for it.
    std::filesystem::copy_file(QV_SOURCE_DIR "/tests/msgproc/data/videri-messages.txt", dir / "VIDERI.DLL");
    setEnv("QV_SETTING_WINDOWS_SYSTEM_DIR", (dir_ / "sys").string());
    // 1033 is US English. A test can set another language after this, as long as it does so before
    // its child asks for the texts.
    setEnv("QV_SETTING_USER_LANGUAGE_ID", "1033");
  }

  // Holds copies of the texts: the pointers in a PrinterErrorRecord lead into the buffer, which is
  // gone once errors() returns.
  struct Error {
    Text code, message, detail;
    DWORD number;
  };
  // Asks for the size, then reads the records; checks every pointer lies in the buffer.
  static std::vector<Error> errors() {
    DWORD needed = 0, count = 0;
    SetLastError(0);
    const BOOL small = MGPR_NAME(GetPrinterErrors)(kPrinter, 0, nullptr, 0, &needed, &count);
    // No size needed means no error to report, and then even the call without a buffer succeeds.
    if (needed == 0) {
      EXPECT_TRUE(small);
      return {};
    }
    // EXPECT rather than ASSERT throughout, because a failing ASSERT returns without a value and
    // this function has to return one.
    EXPECT_FALSE(small);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // 16 bytes more than the call is told about. They must still hold 0xEE afterwards, which shows
    // that it kept to the size it was given.
    std::vector<BYTE> buffer(needed + 16, 0xEE);
    EXPECT_TRUE(MGPR_NAME(GetPrinterErrors)(kPrinter, 0, buffer.data(), needed, &needed, &count));
    for (std::size_t i = needed; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "written past at " << i;
    std::vector<Error> out;
    const BYTE* begin = buffer.data();
    const BYTE* end = begin + needed;
    auto inside = [&](const TCHAR* p) {
      const BYTE* b = reinterpret_cast<const BYTE*>(p);
      // The texts belong behind the array of records. With two records, a pointer to anything
      // before begin + 2 * sizeof(PrinterErrorRecord) is wrong, even though it lies in the buffer.
      return b >= begin + count * sizeof(PrinterErrorRecord) && b < end;
    };
    for (DWORD i = 0; i < count; ++i) {
      PrinterErrorRecord r;
      // Copied out instead of cast, so the byte buffer need not be aligned for the record.
      std::memcpy(&r, begin + i * sizeof r, sizeof r);
      EXPECT_TRUE(inside(r.codeText) && inside(r.message) && inside(r.detail));
      // The failed check is already noted; stopping here keeps the next line from reading a text
      // through a stray pointer.
      if (!inside(r.codeText) || !inside(r.message) || !inside(r.detail)) break;
      out.push_back({r.codeText, r.message, r.detail, r.number});
    }
    return out;
  }
};

TEST_F(Messages, MostUrgentErrorWithItsTexts) {
  addCardPrinter(1);
  inChild([] {
    const BYTE cover[8] = {0, 0, 0x80};
    putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, cover, sizeof cover);
    // In group 0x0B00 the value counts up from 760, so 3 gives 763, as both the code text and the
    // number show. The open cover is stored as well but gets no record.
    const auto e = statusEntries({{0x0B00, 3}});
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, text("DM 00763"));
    EXPECT_EQ(got[0].message, text("A card is jammed in the printer."));
    EXPECT_EQ(got[0].detail, text("Open the cover, take out the card and close the cover again."));
    EXPECT_EQ(got[0].number, 763u);
  });
}

TEST_F(Messages, TextsInTheUsersLanguage) {
  setEnv("QV_SETTING_USER_LANGUAGE_ID", "1031");
  addCardPrinter(8);
  inChild([] {
    // Both errors have a text, but only the more urgent DM 00763 is returned.
    const auto e = statusEntries({{0x0B00, 3}, {0x0B00, 2}});  // DM 00763, DM 00762
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, text("Im Drucker klemmt eine Karte."));
    EXPECT_EQ(got[0].detail, text("\xd6"
                                  "ffnen Sie die Abdeckung, nehmen Sie die Karte heraus und schlie\xdf"
                                  "en Sie die Abdeckung wieder."));
  });
}

TEST_F(Messages, InsertInTheUsersLanguage) {
  // Replaces the 1033 from SetUp. Here the inserted words must be German too, not just the
  // sentence around them.
  setEnv("QV_SETTING_USER_LANGUAGE_ID", "1031");
  addCardPrinter(8);
  inChild([] {
    const auto e = statusEntries({{0x0B00, 2}});  // DM 00762
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, text("Eine Karte konnte nicht eingezogen werden aus dem hinteren Einzug."));
    // No German detail: the English one.
    EXPECT_EQ(got[0].detail, text("Take out the card and try again."));
  });
}

TEST_F(Messages, RepeatedEntriesAndMissingTexts) {
  addCardPrinter(12);
  inChild([] {
    // 0x800002F8 has no text in the library: it takes no record and no room.
    const auto e = statusEntries({{0x0B00, 1}, {0x0B00, 0}, {0x0B00, 1}});
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    // The two equal entries are not merged: each gets its own record with the same texts.
    ASSERT_EQ(got.size(), 2u);
    for (const Error& g : got) {
      EXPECT_EQ(g.code, text("DM 00761"));
      EXPECT_EQ(g.message, text("No card was picked from the input hopper."));
      EXPECT_EQ(g.number, 761u);
    }
  });
}

TEST_F(Messages, InsertsByEngineType) {
  // The value 8 picks the rear feeder as the insert for DM 00762.
  addCardPrinter(8);
  inChild([] {
    const auto e = statusEntries({{0x0B00, 2}});  // DM 00762
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, text("A card could not be fed from the rear feeder."));
  });
}

TEST_F(Messages, RibbonNameInsert) {
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12)}, u"VLT PRINT PROCESSOR");
  // The only test of this class that starts a server: the ribbon name in the text depends on the
  // ribbon type, which is set by this argument.
  startServer(4);  // driver class 5: type 5, "YMCKT"
  inChild([] {
    const auto e = statusEntries({{0x0700, 19}});  // PR 01726
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, text("PR 01726"));
    EXPECT_EQ(got[0].message, text("The ribbon in the printer (YMCKT) does not suit this job."));
  });
}

TEST_F(Messages, TextThatNamesOtherInsertsIsNotShown) {
  addCardPrinter(12);
  inChild([] {
    // DM 00764 is stored first, but its text cannot be filled in. It must be left out without
    // taking DM 00762 with it.
    const auto e = statusEntries({{0x0B00, 4}, {0x0B00, 2}});  // DM 00764, DM 00762
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    const auto got = errors();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, text("DM 00762"));
  });
}

TEST_F(Messages, NoLibraryNoTexts) {
  // Nothing is created under this directory, so there is no catalogue to load.
  setEnv("QV_SETTING_WINDOWS_SYSTEM_DIR", (dir_ / "elsewhere").string());
  addCardPrinter(12);
  inChild([] {
    const auto e = statusEntries({{0x0B00, 3}});
    putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
    // Starting from 5 shows that the call stores both zeros itself. It returns TRUE, since without
    // texts there is nothing left to fetch.
    DWORD needed = 5, count = 5;
    EXPECT_TRUE(MGPR_NAME(GetPrinterErrors)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);
  });
}

// The other build, loaded beside this one, keeps the message library until
// it is unloaded: its exit handler gives the handle back.
TEST_F(Messages, UnloadingTheOtherBuildFreesItsMessageLibrary) {
  addCardPrinter(12);
  const std::string library = (dir_ / "sys" / "spool" / "drivers" / "w32x86" / "3" / "VIDERI.DLL").string();
  inChild([&] {
#ifdef UNICODE
    const char* other = QV_BINARY_DIR "/lib/libVLTMGPRA.so";
    using Fn = BOOL(WINAPI*)(const CHAR*, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
    // The suffix is spelled out because MGPR_NAME would give the name of the build under test, and
    // the other one is wanted here.
    const char* name = "GetPrinterErrorsA";
    const CHAR* printer = "Card Printer";
#else
    const char* other = QV_BINARY_DIR "/lib/libVLTMGPRW.so";
    using Fn = BOOL(WINAPI*)(const WCHAR*, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
    const char* name = "GetPrinterErrorsW";
    const WCHAR* printer = u"Card Printer";
#endif
    // Both builds export the same names without a suffix, such as ResumeJobs. RTLD_LOCAL keeps
    // those of the second build out of the lookup for libraries loaded later.
    void* lib = dlopen(other, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
    ASSERT_NE(fn, nullptr);
    DWORD needed = 0, count = 0;
    // The printer has no errors stored, so the call succeeds with nothing to return, yet it makes
    // the other build load the message library.
    EXPECT_TRUE(fn(printer, 0, nullptr, 0, &needed, &count));
    // A second reference to the library it loaded, then unload the other build.
    HMODULE mine = LoadLibraryExA(library.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(mine, nullptr);
    // References to the message library: 1 after the call above, 2 with mine, 1 again once dlclose
    // has run the exit handler, and 0 after the first FreeLibrary.
    EXPECT_EQ(dlclose(lib), 0);
    EXPECT_TRUE(FreeLibrary(mine));
    SetLastError(0);
    // With no reference left the handle is invalid, so this second call must fail. If the other
    // build still held one, it would succeed.
    EXPECT_FALSE(FreeLibrary(mine)) << "the other build still held the message library";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  });
}

}  // namespace
}  // namespace mgprtest
