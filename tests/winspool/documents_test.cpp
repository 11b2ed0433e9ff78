// Documents, ReadPrinter, SetPrinter at level 5 and the printer-side
// stand-in that answers its printer-data names.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "advapi32/reg_fixture.h"
#include "qv/spool.h"
#include "win32/winspool.h"
#include "win32/winspool_docs.h"

namespace {

// Drives one queue named Card through the Win32 printing calls while a recording object stands in
// for the printer, then compares results, last-error codes and what the object received. The
// fixture registers that object in SetUp and shares it with the tests as `monitor`: a test presets
// replies in it, makes calls on handles from open(), and inspects the names asked or the documents
// delivered. The access mask given to open() decides whether changing the printer is allowed.
// TearDown unregisters the object before the base fixture is torn down.
struct Monitor : qv::spool::PrinterSide {
  std::map<std::u16string, std::vector<BYTE>> answers;
  std::vector<std::u16string> asked;
  std::vector<qv::spool::Document> documents;
  std::vector<BYTE> port;
  // The name is recorded before the lookup, so `asked` also counts questions that get no answer.
  // nullopt means "no answer" and differs from an empty vector. The lookup is case-sensitive.
  std::optional<std::vector<BYTE>> answer(std::u16string_view, std::u16string_view value) override {
    asked.emplace_back(value);
    auto it = answers.find(std::u16string(value));
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  void printed(std::u16string_view, const qv::spool::Document& d) override { documents.push_back(d); }
  // Ignores the requested size and returns all of `port`, so cutting the data to the caller's
  // buffer is left to ReadPrinter.
  std::vector<BYTE> readBack(std::u16string_view, std::size_t) override { return port; }
};

class Documents : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The tests start as nt6; one switches to win9x halfway, and TearDown clears either value.
    setenv("QV_SETTING_WINDOWS_VERSION", "nt6", 1);
    monitor = std::make_shared<Monitor>();
    qv::spool::setPrinterSide(monitor);
    ASSERT_EQ(qv::spool::addPrinter(u"Card"), ERROR_SUCCESS);
  }
  void TearDown() override {
    // One test has already passed null by the time this runs, so a second null in a row must be
    // harmless.
    qv::spool::setPrinterSide(nullptr);
    unsetenv("QV_SETTING_WINDOWS_VERSION");
    RegistryTest::TearDown();
  }
  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed open is
  // only recorded here and callers check the handle for null themselves.
  static HANDLE open(ACCESS_MASK access = PRINTER_ALL_ACCESS) {
    PRINTER_DEFAULTSW d{nullptr, nullptr, access};
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(const_cast<LPWSTR>(u"Card"), &h, &d));
    return h;
  }
  // Reads the attributes back through the handle given, so a test can compare what two handles
  // see. 0xFFFFFFFF marks a failed call; the extra buffer space holds the strings that follow the
  // record.
  static DWORD attributes(HANDLE h) {
    std::vector<BYTE> buf(1024);
    DWORD needed = 0;
    if (!GetPrinterW(h, 5, buf.data(), DWORD(buf.size()), &needed)) return 0xFFFFFFFF;
    return reinterpret_cast<PRINTER_INFO_5W*>(buf.data())->Attributes;
  }
  std::shared_ptr<Monitor> monitor;
};

TEST_F(Documents, SetPrinterChangesAttributesSeenByOtherHandles) {
  HANDLE admin = open(), reader = open(PRINTER_READ);
  ASSERT_NE(admin, nullptr);
  ASSERT_NE(reader, nullptr);
  PRINTER_INFO_5W info{};
  info.Attributes = PRINTER_ATTRIBUTE_DIRECT | PRINTER_ATTRIBUTE_ENABLE_BIDI;  // drops LOCAL: kept anyway
  EXPECT_TRUE(SetPrinterW(admin, 5, reinterpret_cast<LPBYTE>(&info), 0));
  const DWORD want = PRINTER_ATTRIBUTE_DIRECT | PRINTER_ATTRIBUTE_ENABLE_BIDI | PRINTER_ATTRIBUTE_LOCAL;
  EXPECT_EQ(attributes(reader), want);
  EXPECT_EQ(attributes(admin), want);

  PRINTER_INFO_5A narrow{};
  narrow.Attributes = PRINTER_ATTRIBUTE_QUEUED;
  // Clearing the last error ensures that the code checked next comes from this call.
  SetLastError(0);
  EXPECT_FALSE(SetPrinterA(reader, 5, reinterpret_cast<LPBYTE>(&narrow), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetPrinterA(admin, 2, reinterpret_cast<LPBYTE>(&narrow), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  EXPECT_FALSE(SetPrinterA(admin, 5, nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // None of the three refused calls may have changed the attributes.
  EXPECT_EQ(attributes(reader), want);
  EXPECT_TRUE(SetPrinterA(admin, 5, reinterpret_cast<LPBYTE>(&narrow), 0));
  // The new value replaces the old one instead of being merged: DIRECT and ENABLE_BIDI are gone,
  // while LOCAL survives without being passed.
  EXPECT_EQ(attributes(reader), DWORD(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL));
  ClosePrinter(admin);
  ClosePrinter(reader);
}

TEST_F(Documents, ADocumentReachesThePrinterSideWhole) {
  // Read access is enough to print; only SetPrinter asks for more.
  HANDLE h = open(PRINTER_READ);
  ASSERT_NE(h, nullptr);
  DWORD written = 9;
  EXPECT_FALSE(WritePrinter(h, const_cast<char*>("x"), 1, &written));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SPL_NO_STARTDOC));
  EXPECT_FALSE(EndDocPrinter(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SPL_NO_STARTDOC));

  DOC_INFO_1W info{const_cast<LPWSTR>(u"card 1"), nullptr, const_cast<LPWSTR>(u"RAW")};
  DWORD job = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(job, 0u);
  // A handle holds one open document at a time. The refused second start leaves the first intact,
  // as the writes below still reach it.
  EXPECT_EQ(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_STATE));
  EXPECT_TRUE(WritePrinter(h, const_cast<char*>("abc"), 3, &written));
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(WritePrinter(h, const_cast<char*>("de"), 2, &written));
  // Writes are gathered until EndDocPrinter, so the 3 and 2 bytes arrive as one document of 5.
  EXPECT_TRUE(monitor->documents.empty());
  EXPECT_TRUE(EndDocPrinter(h));
  ASSERT_EQ(monitor->documents.size(), 1u);
  EXPECT_EQ(monitor->documents[0].name, u"card 1");
  EXPECT_EQ(monitor->documents[0].datatype, u"RAW");
  EXPECT_FALSE(monitor->documents[0].channel);
  EXPECT_EQ(std::string(monitor->documents[0].bytes.begin(), monitor->documents[0].bytes.end()), "abcde");

  // A document still open when its handle closes is ended, not dropped.
  DOC_INFO_1A narrow{const_cast<LPSTR>("card 2"), nullptr, nullptr};
  // Job numbers grow from one document to the next on the same handle. The narrow name must arrive
  // as UTF-16.
  EXPECT_GT(StartDocPrinterA(h, 1, reinterpret_cast<LPBYTE>(&narrow)), job);
  EXPECT_TRUE(WritePrinter(h, const_cast<char*>("z"), 1, &written));
  EXPECT_TRUE(ClosePrinter(h));
  ASSERT_EQ(monitor->documents.size(), 2u);
  EXPECT_EQ(monitor->documents[1].name, u"card 2");
  EXPECT_EQ(monitor->documents[1].bytes, std::vector<BYTE>{'z'});
}

TEST_F(Documents, LevelTwoOnlyOnWindows9x) {
  HANDLE h = open(PRINTER_READ);
  ASSERT_NE(h, nullptr);
  DOC_INFO_2W info{const_cast<LPWSTR>(u"direct"), nullptr, nullptr, DI_CHANNEL, 0};
  EXPECT_EQ(StartDocPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  // The version is consulted at the call, so the handle opened under nt6 now accepts level 2.
  setenv("QV_SETTING_WINDOWS_VERSION", "win9x", 1);
  // The level now passes, so the unaccepted mode is what gets refused, with a different error.
  info.dwMode = 0x80;
  EXPECT_EQ(StartDocPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  info.dwMode = DI_CHANNEL;
  // Success here also shows that the refused starts left no document open on the handle.
  EXPECT_NE(StartDocPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_TRUE(EndDocPrinter(h));
  ASSERT_EQ(monitor->documents.size(), 1u);
  EXPECT_TRUE(monitor->documents[0].channel);
  EXPECT_EQ(StartDocPrinterW(h, 3, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  EXPECT_EQ(StartDocPrinterW(h, 1, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ClosePrinter(h);
}

TEST_F(Documents, AnAnswerTooLargeForTheBufferWaitsForTheNextRead) {
  monitor->answers[u"ReadPort"] = {1, 2, 3, 4, 5, 6};
  HANDLE h = open(PRINTER_READ);
  ASSERT_NE(h, nullptr);
  BYTE buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  DWORD type = 0, needed = 0;
  // Four bytes cannot hold the six-byte answer: size and type are reported, the buffer stays
  // untouched and the answer is kept for the handle.
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"ReadPort"), &type, buf, 4, &needed), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(buf[0], 0xEE);
  monitor->answers[u"ReadPort"] = {9};  // the printer side moved on; the kept answer comes first
  // The kept answer is matched regardless of case and across the narrow and wide forms. `asked`
  // stays at 1, so {9} is not fetched yet.
  EXPECT_EQ(GetPrinterDataA(h, const_cast<LPSTR>("readport"), &type, buf, 6, &needed), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
  EXPECT_EQ(monitor->asked.size(), 1u);
  // The successful read used up the kept answer, so the printer side is asked again and its single
  // byte comes back.
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"ReadPort"), &type, buf, 6, &needed), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(monitor->asked.size(), 2u);
  ClosePrinter(h);
}

TEST_F(Documents, OnlyThePrinterSidesNamesAreAnswered) {
  monitor->answers[u"QLG_EngineType"] = {1, 0, 0, 0};
  HANDLE h = open();
  ASSERT_NE(h, nullptr);
  DWORD type = 0, needed = 0, v = 0;
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"QLG_EngineType"), &type, reinterpret_cast<BYTE*>(&v), 4, &needed),
            DWORD(ERROR_FILE_NOT_FOUND));
  // The monitor has an answer for this name but is never consulted, and nothing is stored, hence
  // the not-found result.
  EXPECT_TRUE(monitor->asked.empty());
  // Without an answer a printer-side name falls back to the stored data.
  ASSERT_EQ(SetPrinterDataW(h, const_cast<LPWSTR>(u"SpoolMode"), REG_DWORD, reinterpret_cast<BYTE*>(&(v = 5)), 4),
            DWORD(ERROR_SUCCESS));
  // Resetting v makes sure the 5 checked below comes from the read.
  v = 0;
  EXPECT_EQ(GetPrinterDataW(h, const_cast<LPWSTR>(u"SpoolMode"), &type, reinterpret_cast<BYTE*>(&v), 4, &needed),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(v, 5u);
  // One entry only: the read asked the printer side, storing the value did not.
  EXPECT_EQ(monitor->asked, std::vector<std::u16string>{u"SpoolMode"});
  ClosePrinter(h);
}

TEST_F(Documents, ReadPrinterGivesWhatThePrinterSentBack) {
  HANDLE h = open(PRINTER_READ);
  ASSERT_NE(h, nullptr);
  monitor->port = {7, 8, 9, 10};
  BYTE buf[6] = {};
  DWORD got = 99;
  EXPECT_TRUE(ReadPrinter(h, buf, 3, &got));  // cut to the buffer, nothing past it
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 6), (std::vector<BYTE>{7, 8, 9, 0, 0, 0}));
  EXPECT_FALSE(ReadPrinter(h, nullptr, 3, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadPrinter(nullptr, buf, 3, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The printer side is looked up at each read, so removing it affects a handle that is already
  // open.
  qv::spool::setPrinterSide(nullptr);
  EXPECT_FALSE(ReadPrinter(h, buf, 3, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  ClosePrinter(h);
}

}  // namespace
