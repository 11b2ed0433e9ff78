// The wrappers on the NT family and on Windows 95/98, each in its wide and
// narrow form, against a local queue and a stand-in language monitor.
#include <chrono>
#include <cstring>
#include <string>

#include "diff_fixture.h"

namespace {

using namespace difftest;

// Runs the same checks through both forms of the library by way of a table of function pointers. A
// test picks the Windows version first, then starts a child that sets up the printer and monitor,
// opens a handle and calls the wrappers. Results are judged from outside the wrappers: the queue's
// attributes, the names the monitor was asked for and the documents it received. Tests where a
// refused switch is retried call the wide form directly, to spend that time once. The widening
// here goes byte by byte, so it suits ASCII text.
std::u16string wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// One form of the library, called with 8-bit names either way.
struct Form {
  // Becomes the suffix of the generated test names, so it must differ between forms and hold only
  // characters allowed there.
  const char* label;
  BOOL (*open)(const char* printer, HANDLE* h);
  BOOL (*setMode)(HANDLE h, BOOL direct, const char* value);
  // The level is passed apart from the structure, which is a level 1 one in both forms, so tests
  // can give 2 or 9 and see whether the level is looked at.
  DWORD (*startDoc)(HANDLE h, DWORD level, const char* docName, BOOL direct, LPDWORD directSet);
  BOOL (*endDoc)(HANDLE h, BOOL restore);
  BOOL (*read)(HANDLE h, LPVOID buf, DWORD size, LPDWORD got);
  DWORD (*getData)(HANDLE h, const char* value, LPDWORD type, LPBYTE buf, DWORD size, LPDWORD needed);
};

// The lambdas take 8-bit names and widen them. Each temporary string lives until the end of the
// full call expression, so its pointer holds for the whole wrapper call.
const Form kWide{
    "W",
    [](const char* p, HANDLE* h) { return QLCOpenPrinterW(wide(p).c_str(), h); },
    [](HANDLE h, BOOL d, const char* v) { return QLCSetInteractiveModeW(h, d, wide(v).c_str()); },
    [](HANDLE h, DWORD level, const char* name, BOOL d, LPDWORD set) {
      // Named, non-const strings, because the structure wants writable pointers that stay valid
      // until the wrapper returns.
      std::u16string n = wide(name), type = u"RAW";
      DOC_INFO_1W info{n.data(), nullptr, type.data()};
      return QLCStartDocPrinterW(h, level, &info, d, set);
    },
    QLCEndDocPrinterW,
    QLCReadPrinterW,
    [](HANDLE h, const char* v, LPDWORD t, LPBYTE b, DWORD s, LPDWORD n) {
      return QLCGetPrinterDataW(h, wide(v).c_str(), t, b, s, n);
    },
};

// The narrow functions already have the signatures of the table and go in directly; only the
// document start needs a lambda, to build its structure.
const Form kNarrow{
    "A",
    QLCOpenPrinter,
    QLCSetInteractiveMode,
    [](HANDLE h, DWORD level, const char* name, BOOL d, LPDWORD set) {
      std::string n = name, type = "RAW";
      DOC_INFO_1A info{n.data(), nullptr, type.data()};
      return QLCStartDocPrinter(h, level, &info, d, set);
    },
    QLCEndDocPrinter,
    QLCReadPrinter,
    QLCGetPrinterData,
};

// The parameter is a pointer to one of the two constants above, which outlive every test.
class Wrappers : public DiffTest, public ::testing::WithParamInterface<const Form*> {
 protected:
  const Form& form() const { return *GetParam(); }
};

HANDLE openCard(const Form& f) {
  HANDLE h = nullptr;
  EXPECT_TRUE(f.open(kPrinterA, &h));
  return h;
}

TEST_P(Wrappers, OpenAsksForAllAccessOnNtOnly) {
  const Form& f = form();
  for (const char* version : {"nt6", "win9x"}) {
    // Set before the child starts, since the version is looked up once per process. Each version
    // therefore gets a child of its own.
    personality(version);
    inChild([&f, version] {
      cardPrinter();
      HANDLE h = openCard(f);
      ASSERT_NE(h, nullptr);
      // Only a handle with the right to administer may set printer data.
      DWORD v = 1;
      // Writing a value probes the access the handle was opened with: it succeeds under nt6 and is
      // denied under win9x, though both handles came from the same call.
      EXPECT_EQ(SetPrinterDataW(h, const_cast<LPWSTR>(u"Probe"), REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
                DWORD(std::string(version) == "nt6" ? ERROR_SUCCESS : ERROR_ACCESS_DENIED));
      EXPECT_TRUE(ClosePrinter(h));

      // Starts as a non-null value, so the null found afterwards proves that a failed open clears
      // the caller's handle.
      HANDLE none = reinterpret_cast<HANDLE>(1);
      SetLastError(0);
      EXPECT_FALSE(f.open("No Such Printer", &none));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_NAME));
      EXPECT_EQ(none, nullptr);
    });
  }
}

TEST_P(Wrappers, SwitchingTheQueueOnNt) {
  constexpr DWORD Q = PRINTER_ATTRIBUTE_QUEUED, D = PRINTER_ATTRIBUTE_DIRECT, B = PRINTER_ATTRIBUTE_ENABLE_BIDI,
                  L = PRINTER_ATTRIBUTE_LOCAL;
  // A read-only handle shows that the attributes were left alone: changing
  // them through it would fail.
  const struct {
    // Going direct drops QUEUED and adds DIRECT and BIDI, so Q|L becomes L|D|B. Going back drops
    // DIRECT and adds BIDI but does not add QUEUED, so D|L becomes L|B while Q|D|L becomes Q|L|B.
    // A queue already in the wanted state keeps its bits, even without BIDI: D|L stays D|L.
    DWORD before;
    BOOL direct;
    bool readOnly;
    const char* value;
    DWORD after;
  } cases[] = {
      {Q | L, TRUE, false, "DirectMode", L | D | B}, {Q | L | B, TRUE, false, "DirectMode", L | D | B},
      {D | L, TRUE, true, "DirectMode", D | L},      {Q | L, FALSE, true, "SpoolMode", Q | L},
      {D | L, FALSE, false, "SpoolMode", L | B},     {Q | D | L, FALSE, false, "SpoolMode", Q | L | B},
  };
  const Form& f = form();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << f.label << " before " << c.before << " direct " << c.direct);
    inChild([&f, &c] {
      auto monitor = cardPrinter(c.before);
      HANDLE h = c.readOnly ? openWith(PRINTER_READ) : openCard(f);
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(f.setMode(h, c.direct, c.value));
      EXPECT_EQ(attributes(), c.after);
      // The named value is read exactly once in every case, including those where the attributes
      // needed no change.
      EXPECT_EQ(monitor->asked, std::vector<std::u16string>{wide(c.value)});
      ClosePrinter(h);
    });
  }
}

TEST_P(Wrappers, Windows9xOnlyReadsTheNamedValue) {
  personality("win9x");
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
    HANDLE h = openCard(f);
    // Both directions succeed here without touching the queue; the value name given by the caller
    // is the only thing that reaches the monitor.
    EXPECT_TRUE(f.setMode(h, TRUE, "DirectMode"));
    EXPECT_TRUE(f.setMode(h, FALSE, "SpoolMode"));
    EXPECT_EQ(attributes(), DWORD(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL));
    EXPECT_EQ(monitor->asked, (std::vector<std::u16string>{u"DirectMode", u"SpoolMode"}));
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, ADirectDocumentOnNtSwitchesAndRestores) {
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
    HANDLE h = openCard(f);
    DWORD directSet = 0;
    // The start itself does the switch: it reads DirectMode, reports 1 through directSet and
    // leaves the queue direct while the document is open.
    DWORD job = f.startDoc(h, 1, "card", TRUE, &directSet);
    ASSERT_NE(job, 0u);
    EXPECT_EQ(directSet, 1u);
    EXPECT_TRUE(attributes() & PRINTER_ATTRIBUTE_DIRECT);
    DWORD written = 0;
    // The literal is split because c and a are hex digits and would be taken into the \x escape.
    // One escape byte and four letters make the 5 bytes written.
    EXPECT_TRUE(WritePrinter(h,
                             const_cast<char*>("\x1b"
                                               "card"),
                             5, &written));
    EXPECT_TRUE(f.endDoc(h, TRUE));
    // The queue does not return to its first state: Q|L went to L|D|B at the start and to L|B at
    // the end, so QUEUED stays off.
    EXPECT_EQ(attributes(), DWORD(PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_ENABLE_BIDI));
    EXPECT_EQ(monitor->asked, (std::vector<std::u16string>{u"DirectMode", u"SpoolMode"}));
    ASSERT_EQ(monitor->documents.size(), 1u);
    EXPECT_EQ(monitor->documents[0].name, u"card");
    EXPECT_EQ(monitor->documents[0].datatype, u"RAW");
    // On NT a direct document relies on the queue's attributes, not on a channel opened through
    // the document.
    EXPECT_FALSE(monitor->documents[0].channel);
    EXPECT_EQ(monitor->documents[0].bytes.size(), 5u);

    // Spooled, without restore: no switch and the caller's variable untouched.
    directSet = 7;
    ASSERT_NE(f.startDoc(h, 1, "second", FALSE, &directSet), 0u);
    // The 7 is a marker: a spooled start must not write to the variable, not even a zero.
    EXPECT_EQ(directSet, 7u);
    EXPECT_TRUE(f.endDoc(h, FALSE));
    // Still the two names from the first document, so neither the spooled start nor the end
    // without restore asked the monitor for anything.
    EXPECT_EQ(monitor->asked.size(), 2u);
    EXPECT_EQ(monitor->documents.size(), 2u);
    // The caller's level reaches the spooler on NT.
    EXPECT_EQ(f.startDoc(h, 2, "bad level", FALSE, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
    // Nothing open: FALSE, and the queue is not switched.
    EXPECT_FALSE(f.endDoc(h, TRUE));
    // The end of the document is checked before any restore, so its error is the one reported and
    // SpoolMode is not read a third time.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SPL_NO_STARTDOC));
    EXPECT_EQ(monitor->asked.size(), 2u);
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, Windows9xStartsDirectDocumentsOnTheChannel) {
  personality("win9x");
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
    HANDLE h = openCard(f);
    DWORD directSet = 0;
    // The caller's level is not used here.
    ASSERT_NE(f.startDoc(h, 9, "direct", TRUE, &directSet), 0u);
    // Stays 0 although the document is direct, because the variable reports a switched queue and
    // here the queue is left alone.
    EXPECT_EQ(directSet, 0u);
    // Restore is requested, yet nothing is switched back: the checks below find no name asked and
    // the attributes as they began.
    EXPECT_TRUE(f.endDoc(h, TRUE));
    ASSERT_NE(f.startDoc(h, 9, "spooled", FALSE, &directSet), 0u);
    EXPECT_TRUE(f.endDoc(h, TRUE));
    ASSERT_EQ(monitor->documents.size(), 2u);
    EXPECT_TRUE(monitor->documents[0].channel);
    EXPECT_EQ(monitor->documents[0].name, u"direct");
    EXPECT_EQ(monitor->documents[0].datatype, u"RAW");
    EXPECT_FALSE(monitor->documents[1].channel);
    EXPECT_EQ(monitor->documents[1].name, u"spooled");
    EXPECT_TRUE(monitor->asked.empty());
    EXPECT_EQ(attributes(), DWORD(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL));
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, ReadingFromThePrinterOnNt) {
  // An empty answer is a success with 0 bytes, but a buffer size of 0 is too small even for an
  // empty answer. The 600-byte case is longer than the 522 bytes the message read starts with.
  const struct {
    std::size_t answer;  // bytes the printer side answers to "ReadPort"
    DWORD size;          // the caller's buffer size
    BOOL ok;
    DWORD error;
  } cases[] = {
      {12, 10, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {12, 12, TRUE, 0},
      {600, 1000, TRUE, 0},
      {0, 10, TRUE, 0},
      {5, 0, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {0, 0, FALSE, ERROR_INSUFFICIENT_BUFFER},
  };
  const Form& f = form();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << f.label << " answer " << c.answer << " size " << c.size);
    inChild([&f, &c] {
      auto monitor = cardPrinter();
      std::vector<BYTE> answer(c.answer);
      // Counting from 1 keeps the first 255 bytes non-zero, so copied data cannot be mistaken for
      // the zero fill checked below.
      for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = BYTE(i + 1);
      monitor->answers[u"ReadPort"] = answer;
      HANDLE h = openCard(f);
      // Guard bytes after the caller's size show nothing is written past it.
      std::vector<BYTE> buf(c.size + 8, 0xAA);
      // Odd starting values for the count and the last error show that both are really written: a
      // failure sets the count to 0, a success sets the error to 0.
      DWORD got = 77;
      SetLastError(1234);
      // A null buffer is paired with size 0 here, which gives the insufficient buffer error; null
      // with a non-zero size is an invalid parameter instead.
      EXPECT_EQ(f.read(h, c.size ? buf.data() : nullptr, c.size, &got), c.ok);
      EXPECT_EQ(GetLastError(), c.error);
      for (std::size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA) << i;
      if (c.ok) {
        EXPECT_EQ(got, c.answer);
        EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buf.begin()));
        // The rest of the caller's buffer is zeroed: with 600 bytes in a buffer of 1000, bytes 600
        // to 999 must be 0.
        for (std::size_t i = c.answer; i < c.size; ++i) ASSERT_EQ(buf[i], 0) << i;
      } else {
        EXPECT_EQ(got, 0u);
        // A failed read hands over no part of the answer. With 12 bytes for a buffer of 10, all 10
        // are zero.
        for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(buf[i], 0) << i;
      }
      ClosePrinter(h);
    });
  }
}

TEST_P(Wrappers, AnAnswerTooLargeIsNotLost) {
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter();
    monitor->answers[u"ReadPort"] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    HANDLE h = openCard(f);
    BYTE buf[16] = {};
    DWORD got = 0;
    // The 12 bytes do not fit in 10, so the read fails, but the answer already taken from the
    // monitor is kept for the next call.
    EXPECT_FALSE(f.read(h, buf, 10, &got));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    monitor->answers[u"ReadPort"] = {};  // the printer has nothing more to say
    EXPECT_TRUE(f.read(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(buf[11], 12);
    // One question for two reads: the second was served from the kept answer, since asking again
    // would have given 0 bytes.
    EXPECT_EQ(monitor->asked.size(), 1u);
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, BadReadArgumentsUseNoAnswerUp) {
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter();
    monitor->answers[u"ReadPort"] = {1, 2};
    HANDLE h = openCard(f);
    BYTE buf[4] = {};
    EXPECT_FALSE(f.read(h, buf, sizeof buf, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    DWORD got = 5;
    // Arguments are checked before the monitor is asked, so a bad call leaves the pending answer
    // for a later, correct one.
    EXPECT_FALSE(f.read(h, nullptr, 4, &got));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(monitor->asked.empty());
    // A handle that is no printer is a failure, not an empty answer.
    EXPECT_FALSE(f.read(reinterpret_cast<HANDLE>(0x1234), buf, sizeof buf, &got));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, Windows9xReadsThePort) {
  personality("win9x");
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter();
    // Under Windows 9x the bytes come from the port's read-back, and the monitor is not asked for
    // ReadPort at all.
    monitor->port = {0x10, 0x20, 0x30};
    HANDLE h = openCard(f);
    BYTE buf[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(f.read(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[2], 0x30);
    EXPECT_TRUE(monitor->asked.empty());
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, PrinterDataOnNtCreatesMissingValues) {
  const Form& f = form();
  inChild([&f] {
    cardPrinter(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL, {qv::spool::dwordValue(u"QLG_EngineType", 13)});
    HANDLE h = openCard(f);
    BYTE buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    DWORD type = 0, needed = 0;
    EXPECT_EQ(f.getData(h, "Unknown Name", &type, buf, 4, &needed), DWORD(ERROR_FILE_NOT_FOUND));
    // The 4 bytes the caller offered are cleared even though the call fails; the 4 beyond them
    // keep the 0xAA fill.
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), (std::vector<BYTE>{0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}));
    std::vector<BYTE> stored;
    // Looked up past the wrappers: the failed query left an empty REG_BINARY value behind under
    // that name.
    ASSERT_TRUE(storedValue(u"Unknown Name", type, stored));
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_TRUE(stored.empty());
    // Asked again, the now empty value still reads as not found.
    EXPECT_EQ(f.getData(h, "Unknown Name", &type, buf, 4, &needed), DWORD(ERROR_FILE_NOT_FOUND));

    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(f.getData(h, "QLG_EngineType", &type, buf, 2, &needed), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(needed, 4u);
    // No partial value is given. The stored 13 begins with bytes 13 and 0, so a cut copy would
    // show 13 first; both bytes are cleared instead, while needed still tells the full 4.
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 4), (std::vector<BYTE>{0, 0, 0xAA, 0xAA}));
    EXPECT_EQ(f.getData(h, "QLG_EngineType", &type, buf, 8, &needed), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(buf[0], 13);
    // The needed pointer is required even when the buffer is large enough.
    EXPECT_EQ(f.getData(h, "QLG_EngineType", &type, buf, 8, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(f.getData(reinterpret_cast<HANDLE>(0x1234), "QLG_EngineType", &type, buf, 8, &needed),
              DWORD(ERROR_INVALID_HANDLE));
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, PrinterDataOnWindows9xIsPlain) {
  personality("win9x");
  const Form& f = form();
  inChild([&f] {
    cardPrinter();
    HANDLE h = openCard(f);
    BYTE buf[4];
    DWORD type = 0, needed = 0;
    EXPECT_EQ(f.getData(h, "Unknown Name", &type, buf, sizeof buf, &needed), DWORD(ERROR_FILE_NOT_FOUND));
    std::vector<BYTE> stored;
    // Unlike on NT, asking for a missing value stores nothing.
    EXPECT_FALSE(storedValue(u"Unknown Name", type, stored));
    ClosePrinter(h);
  });
}

TEST_P(Wrappers, WakingTheLanguageMonitor) {
  const Form& f = form();
  inChild([&f] {
    auto monitor = cardPrinter();
    monitor->answers[u"Wake up LM"] = {1};
    HANDLE h = openCard(f);
    BYTE buf[256];
    DWORD type = 0, needed = 0;
    EXPECT_EQ(f.getData(h, "Wake up LM", &type, buf, sizeof buf, &needed), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(needed, 1u);
    // A single question shows that the answer was not fetched twice, for example once for its size
    // and once for its bytes.
    EXPECT_EQ(monitor->asked, std::vector<std::u16string>{u"Wake up LM"});
    ClosePrinter(h);
  });
}

// A printer connection keeps its attributes and data in the server cache;
// the wrappers work on it as on a local queue.
TEST_P(Wrappers, APrinterConnectionOnNt) {
  const Form& f = form();
  inChild([&f] {
    qv::spool::Connection c;
    c.server = u"printhost";
    c.printer = u"Card";
    c.guidPrinter = u"{6F1E0C1A-0B2C-4D3E-8F90-A1B2C3D4E5F6}";
    // NETWORK in place of LOCAL; the switch below must carry this bit through while it replaces
    // QUEUED.
    c.attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_NETWORK;
    ASSERT_EQ(qv::spool::addConnection(c), ERROR_SUCCESS);
    auto monitor = std::make_shared<Monitor>();
    qv::spool::setPrinterSide(monitor);
    monitor->answers[u"ReadPort"] = {3, 1, 4};
    HANDLE h = nullptr;
    ASSERT_TRUE(f.open("\\\\printhost\\Card", &h));
    EXPECT_TRUE(f.setMode(h, TRUE, "DirectMode"));
    std::vector<BYTE> info(1024);
    DWORD needed = 0;
    // Read through the connection's own handle, because the fixture's attributes() opens the local
    // printer name.
    ASSERT_TRUE(GetPrinterW(h, 5, info.data(), DWORD(info.size()), &needed));
    EXPECT_EQ(reinterpret_cast<PRINTER_INFO_5W*>(info.data())->Attributes,
              DWORD(PRINTER_ATTRIBUTE_DIRECT | PRINTER_ATTRIBUTE_ENABLE_BIDI | PRINTER_ATTRIBUTE_NETWORK));
    BYTE buf[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(f.read(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buf[2], 4);
    DWORD type = 0;
    EXPECT_EQ(f.getData(h, "Unknown Name", &type, buf, sizeof buf, &needed), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(type, DWORD(REG_BINARY));  // read back after it was created empty
    // The unknown name is absent: it was settled from stored data, and only the two names the
    // monitor serves reached it.
    EXPECT_EQ(monitor->asked, (std::vector<std::u16string>{u"DirectMode", u"ReadPort"}));
    ClosePrinter(h);
  });
}

INSTANTIATE_TEST_SUITE_P(Forms, Wrappers, ::testing::Values(&kWide, &kNarrow),
                         [](const auto& param) { return std::string(param.param->label); });

// Failures of the queue switch take their full retry time, so once each.
TEST_F(DiffTest, AQueueThatWillNotSwitchFailsTheDocument) {
  inChild([] {
    auto monitor = cardPrinter(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
    HANDLE h = openWith(PRINTER_READ);  // may not change the attributes
    const auto start = std::chrono::steady_clock::now();
    DWORD directSet = 0;
    DOC_INFO_1W info{const_cast<LPWSTR>(u"card"), nullptr, nullptr};
    // The refused attribute change is retried for about a second before the start gives up and
    // reports the access error.
    EXPECT_EQ(QLCStartDocPrinterW(h, 1, &info, TRUE, &directSet), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));  // tick counts are coarse
    EXPECT_EQ(directSet, 0u);
    // The attributes are changed before DirectMode is read, so a failed switch means that the
    // monitor hears nothing.
    EXPECT_TRUE(monitor->asked.empty());
    EXPECT_EQ(attributes(), DWORD(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL));
    DWORD written = 0;
    EXPECT_FALSE(WritePrinter(h, const_cast<char*>("x"), 1, &written));  // no document was started
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SPL_NO_STARTDOC));
    ClosePrinter(h);
  });
}

TEST_F(DiffTest, AQueueThatWillNotSwitchBackFailsTheEnd) {
  inChild([] {
    auto monitor = cardPrinter(PRINTER_ATTRIBUTE_DIRECT | PRINTER_ATTRIBUTE_LOCAL);
    HANDLE h = openWith(PRINTER_READ);
    DOC_INFO_1W info{const_cast<LPWSTR>(u"card"), nullptr, nullptr};
    DWORD directSet = 0;
    ASSERT_NE(QLCStartDocPrinterW(h, 1, &info, TRUE, &directSet), 0u);  // already direct: no change needed
    EXPECT_EQ(directSet, 1u);
    const auto start = std::chrono::steady_clock::now();
    // Restoring must clear DIRECT, which the read-only handle may not do. This retry lasts about
    // five seconds, much longer than the one at the start.
    EXPECT_FALSE(QLCEndDocPrinterW(h, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4950));
    EXPECT_EQ(monitor->documents.size(), 1u);  // the document itself was ended
    // SpoolMode is read although the attributes could not be changed, whereas a failed switch to
    // direct leaves its value unread.
    EXPECT_EQ(monitor->asked, (std::vector<std::u16string>{u"DirectMode", u"SpoolMode"}));
    ClosePrinter(h);
  });
}

TEST_F(DiffTest, NoLevelFiveInformationFailsTheSwitch) {
  inChild([] {
    auto monitor = cardPrinter();
    // Cleared first, so that the error checked below must come from the wrapper's call.
    SetLastError(0);
    EXPECT_FALSE(QLCSetInteractiveModeW(reinterpret_cast<HANDLE>(0x1234), TRUE, u"DirectMode"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(monitor->asked.empty());
  });
}

}  // namespace

namespace {

// The message read grows its buffer past the first 522 bytes and takes the
// whole answer, leaving nothing behind for the next read.
TEST_F(DiffTest, ALongModeAnswerIsReadWhole) {
  inChild([] {
    // The queue is already direct, so the read-only handle suffices and the mode call comes down
    // to reading the named value.
    auto monitor = cardPrinter(difftest::kDirectAttributes);
    monitor->answers[u"DirectMode"] = std::vector<BYTE>(600, 0x5A);
    HANDLE h = openWith(PRINTER_READ);
    EXPECT_TRUE(QLCSetInteractiveModeW(h, TRUE, u"DirectMode"));
    // A one-byte answer tells the two reads apart: had the first stopped at 522 of the 600 bytes,
    // 78 bytes of 0x5A could turn up here instead.
    monitor->answers[u"DirectMode"] = {42};
    BYTE buf[1000] = {};
    DWORD type = 0, needed = 0;
    EXPECT_EQ(QLCGetPrinterDataW(h, u"DirectMode", &type, buf, sizeof buf, &needed), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(needed, 1u);
    EXPECT_EQ(buf[0], 42);
    // One question per call, so growing the buffer did not ask the monitor again.
    EXPECT_EQ(monitor->asked.size(), 2u);
    ClosePrinter(h);
  });
}

}  // namespace
