// Status queries: polling state, job list, help file name, cover, counts,
// cleaning frequency, print-processor halt and pause.
#include <cstring>
#include <string>
#include <thread>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

namespace side = qav::side;
using Text = std::basic_string<TCHAR>;

// Checks the calls that read or change a printer's state, mostly without a server: a child puts
// values into the store, makes the client call, then compares the result, the last error and the
// caller's buffer. job() builds the stored entries for the job list test. Other tests take rights
// away, hold a value's lock from a second process or keep the card sender busy, to see how the
// calls fail. Values stay in the store from one child to the next, so the order of the children
// within a test matters.
JobStatusEntry job(DWORD a, DWORD b, DWORD c, LONG id, BYTE state = 1, BYTE flag = 0) {
  JobStatusEntry e{};
  e.firstWord = a, e.secondWord = b, e.thirdWord = c, e.printerJobId = id, e.state = state, e.removeFlag = flag;
  return e;
}

TEST_F(MgprTest, PollingStateMapsTheStoredValues) {
  addCardPrinter();
  struct Case {
    bool hasState;
    DWORD pollingState;
    bool hasStatus;
    DWORD pollingStatus;
    DWORD expected;
    BOOL ok;
  };
  // Polling state 1 gives 2 whatever the status. With state 0, or none stored, the status decides:
  // 0 gives 1, 1 gives 0, 2 gives 3, 3 gives 4, and the unlisted 9 gives 1. With no status either,
  // the call fails but still sets 1.
  const Case cases[] = {
      {true, 0, true, 0, 1, TRUE},   {true, 0, true, 1, 0, TRUE},  {true, 0, true, 2, 3, TRUE},
      {true, 0, true, 3, 4, TRUE},   {true, 0, true, 9, 1, TRUE},  {true, 1, false, 0, 2, TRUE},
      {true, 0, false, 0, 1, FALSE}, {false, 0, true, 2, 3, TRUE},
  };
  for (const Case& c : cases) {
    inChild([&] {
      HKEY status = OpenQAVKeyW(kPrinterW, side::kPrinterStatus);
      HKEY comm = OpenQAVKeyW(kPrinterW, side::kCommStatus);
      // Both values are removed first, since those of the previous case are still in the store
      // although its child is gone.
      qav_deleteW(status, side::kPollingState);
      qav_deleteW(comm, side::kPollingStatus);
      if (c.hasState) qav_writeDWORDW(status, side::kPollingState, c.pollingState);
      if (c.hasStatus) qav_writeDWORDW(comm, side::kPollingStatus, c.pollingStatus);
      CloseQAVKeyW(status);
      CloseQAVKeyW(comm);
      // 77 is no expected result, so a call that leaves the variable alone is noticed.
      DWORD state = 77;
      SetLastError(0);
      EXPECT_EQ(MGPR_NAME(GetPrinterPollingState)(kPrinter, &state), c.ok) << c.pollingStatus;
      EXPECT_EQ(state, c.expected) << c.pollingState << " " << c.pollingStatus;
      // A missing value is the store's read failure, 31.
      if (!c.ok) {
        EXPECT_EQ(GetLastError(), MGPR_CUSTOMER_ERROR | ERROR_GEN_FAILURE);
      }
    });
  }
}

TEST_F(MgprTest, JobListSizeQueryThenRecordsSmallerFirst) {
  addCardPrinter();
  inChild([] {
    // The first words are equal, so the second decides: 2 comes before 9, and job 41 is returned
    // ahead of job 40 although it is stored after it.
    const JobStatusEntry entries[2] = {job(1, 9, 0, 40), job(1, 2, 0, 41)};
    putValue(side::kJobStatus, side::kJobList, entries, sizeof entries);
    DWORD needed = 0, count = 99;
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Two records of 16 bytes each. The count is set to 0, not 2, as no record was delivered.
    EXPECT_EQ(needed, 32u);
    EXPECT_EQ(count, 0u);

    // Eight bytes more than the 32 the call is told about; the loop at the end checks that they
    // keep 0xCC.
    BYTE buffer[40];
    std::memset(buffer, 0xCC, sizeof buffer);
    ASSERT_TRUE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, buffer, 32, &needed, &count));
    EXPECT_EQ(count, 2u);
    // Copied out because a BYTE array need not be aligned for the record type.
    PrinterJobRecord records[2];
    std::memcpy(records, buffer, sizeof records);
    EXPECT_EQ(records[0].printerJobId, 41u);
    EXPECT_EQ(records[0].secondWord, 2u);
    EXPECT_EQ(records[1].printerJobId, 40u);
    EXPECT_EQ(records[1].firstWord, 1u);
    for (int i = 32; i < 40; ++i) EXPECT_EQ(buffer[i], 0xCC) << "written past the buffer at " << i;
  });
}

TEST_F(MgprTest, JobListEmptyOrOversizedGivesNoJobs) {
  addCardPrinter();
  inChild([] {
    DWORD needed = 9, count = 9;
    // With nothing stored the size query succeeds, unlike the one above that has jobs to report.
    EXPECT_TRUE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);
    // A list of 96 bytes is treated as no jobs, and the call still succeeds.
    BYTE big[96] = {};
    putValue(side::kJobStatus, side::kJobList, big, sizeof big);
    EXPECT_TRUE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(count, 0u);
  });
}

TEST_F(MgprTest, GatedCallsRefuseAnUnknownEngineType) {
  addPrinter({});  // no engine type, a name that is no model
  inChild([] {
    DWORD needed = 0, count = 0;
    // Cleared before each call, so that a code left by the previous one cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetDriverHelpName)(kPrinter, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(DisplayErrors)(kPrinter, 1));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(SendCommand)(kPrinter, 1, MGPR_COMMAND_RESTART));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  });
  // The same name is added again, now with an engine type that is present but refused as well.
  addCardPrinter(255);
  inChild([] {
    DWORD needed = 0, count = 0;
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetPrinterJobs)(kPrinter, 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    // A printer that does not exist gives the same error as an unsupported one.
    EXPECT_FALSE(MGPR_NAME(GetPrinterJobs)(TEXT("No Such Printer"), 0, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  });
}

// A user without full access to the printer gets "not supported" from the
// calls that need it, and is told once which right is missing and where.
TEST_F(MgprTest, WithoutFullAccessTheUserIsToldWhichRightIsMissing) {
  addCardPrinter(12);
  inChild([] {
    // Everyone may read the printer's key; nobody, root included, may write it.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    // ACL structures need aligned memory. The list takes 28 bytes: 8 for its header and 20 for the
    // one entry with its 12-byte SID.
    alignas(8) BYTE aclBytes[64];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    // A DACL grants only what it lists, so leaving out the write rights is enough to refuse them
    // to everyone.
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    HKEY key = nullptr;
    const std::u16string path = u"System\\CurrentControlSet\\Control\\Print\\Printers\\" + std::u16string(kPrinterW);
    // WRITE_DAC is the right that replacing the DACL needs, and the key is opened while the old
    // list still grants it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    RegCloseKey(key);
    FreeSid(everyone);
  });
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // Both calls share one child, because the message is limited to one per process. Its standard
  // error goes into the pipe.
  const pid_t user = spawn([&] {
    ::dup2(err[1], 2);
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetDriverHelpName)(kPrinter, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(DisplayErrors)(kPrinter, 1));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  });
  ::close(err[1]);
  std::string said;
  char buf[512];
  // Reading ends only when every write end is closed, which is why the parent closed its own
  // above. The pipe is drained before the join, so the child cannot block on a full one.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(err[0]);
  EXPECT_CHILD_PASSED(join(user));
  // These two searches prove that the message was printed; the comparison at the end would also
  // hold for a text without it.
  EXPECT_NE(said.find("PRINTER_ALL_ACCESS"), std::string::npos) << said;
  EXPECT_NE(said.find("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Print\\Printers\\Card Printer"),
            std::string::npos)
      << said;
  // Once per process, not once per call.
  EXPECT_EQ(said.find("quorvelan:"), said.rfind("quorvelan:")) << said;
}

TEST_F(MgprTest, HelpNameSizeQueryAndPath) {
  addCardPrinter(12);
  inChild([] {
    DWORD needed = 0;
    SetLastError(0);
    // A null buffer is a size query even when the size passed with it would be large enough.
    EXPECT_FALSE(MGPR_NAME(GetDriverHelpName)(kPrinter, nullptr, 4096, &needed));
    const Text expected = TEXT("C:\\WINDOWS\\system32\\spool\\drivers\\w32x86\\3\\Quendra.CHM");
    // In bytes with the terminator: the path has 54 characters, so 55 bytes in the ANSI build and
    // 110 with two-byte characters.
    EXPECT_EQ(needed, (expected.size() + 1) * sizeof(TCHAR));

    TCHAR small[8];
    std::memset(small, 0x5A, sizeof small);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetDriverHelpName)(kPrinter, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Compared byte by byte, since the fill was bytewise and a TCHAR may be wider than one.
    for (std::size_t i = 0; i < sizeof small; ++i) EXPECT_EQ(reinterpret_cast<BYTE*>(small)[i], 0x5A);

    // Four spare characters follow the needed size. The call is told only the exact size, so the
    // first one after the terminator must still be '#'.
    std::vector<TCHAR> buffer(needed / sizeof(TCHAR) + 4, TCHAR('#'));
    ASSERT_TRUE(MGPR_NAME(GetDriverHelpName)(kPrinter, buffer.data(), needed, &needed));
    EXPECT_EQ(Text(buffer.data()), expected);
    EXPECT_EQ(buffer[expected.size() + 1], TCHAR('#'));
  });
}

TEST_F(MgprTest, CoverOpenOnlyForEngineTypeOne) {
  // The cover bit is 0x80 of the third byte.
  const BYTE open[8] = {0, 0, 0x80, 0, 0, 0, 0, 0};
  addCardPrinter(1);
  inChild([&] {
    // A missing value reads as closed.
    EXPECT_EQ(IsCoverOpen(kPrinter), 0u);  // nothing stored yet
    putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, open, sizeof open);
    EXPECT_EQ(IsCoverOpen(kPrinter), 0x80u);
    // The other bits of the first four bytes are all set, so a test of any of them instead of the
    // cover bit would report an open cover.
    const BYTE closed[8] = {0xFF, 0xFF, 0x7F, 0xFF};
    putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, closed, sizeof closed);
    EXPECT_EQ(IsCoverOpen(kPrinter), 0u);
  });
  addCardPrinter(12);
  inChild([&] {
    // The very value that meant open above gives 0 for engine type 12.
    putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, open, sizeof open);
    EXPECT_EQ(IsCoverOpen(kPrinter), 0u);
  });
}

TEST_F(MgprTest, CardCountsAndUnreachableValue) {
  addCardPrinter();
  inChild([] {
    CardCounts counts;
    std::memset(&counts, 0xAB, sizeof counts);
    SetLastError(0);
    EXPECT_FALSE(GetCardCounts(kPrinter, &counts));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_KEY_UNREACHABLE);
    EXPECT_EQ(counts.counts[0], 0xABABABABu);  // a failed read leaves the caller's buffer alone

    CardCounts stored{};
    // Fifteen different values, 100 to 114, so that swapped or missing counts show up in the
    // comparison.
    for (DWORD i = 0; i < 15; ++i) stored.counts[i] = 100 + i;
    putValue(side::kCardCount, side::kCardCounts, &stored, sizeof stored);
    ASSERT_TRUE(GetCardCounts(kPrinter, &counts));
    EXPECT_EQ(std::memcmp(&counts, &stored, sizeof stored), 0);

    // An 80-byte value is reported with the same error as a missing one.
    BYTE tooLong[80] = {};
    putValue(side::kCardCount, side::kCardCounts, tooLong, sizeof tooLong);
    SetLastError(0);
    EXPECT_FALSE(GetCardCounts(kPrinter, &counts));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_KEY_UNREACHABLE);
  });
}

TEST_F(MgprTest, CleaningFrequencyFromDriverData) {
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12), qv::spool::dwordValue(u"Cleaning Frequency", 250)});
  inChild([] {
    EXPECT_EQ(GetCleaningCardFrequency(kPrinter), 250u);
    SetLastError(0);
    // Failure is returned as 0, so the reason has to come from the last error.
    EXPECT_EQ(GetCleaningCardFrequency(TEXT("No Such Printer")), 0u);
    EXPECT_EQ(GetLastError(), MGPR_ERROR_KEY_UNREACHABLE);
  });
}

TEST_F(MgprTest, LanguageMonitorLoadedAndDisplayErrors) {
  addCardPrinter();
  inChild([] {
    EXPECT_EQ(IsLanguageMonitorLoaded(kPrinter), 0u);
    // The stored number comes back as it is: 3 stays 3 and is not turned into 1.
    putDword(side::kPrinterStatus, side::kLmLoaded, 3);
    EXPECT_EQ(IsLanguageMonitorLoaded(kPrinter), 3u);
    EXPECT_TRUE(MGPR_NAME(DisplayErrors)(kPrinter, 7));
    DWORD shown = 0;
    ASSERT_TRUE(getDword(side::kStatusMonitorOptions, side::kDisplayErrors, shown));
    // The argument is stored unchanged too, not reduced to a yes or no.
    EXPECT_EQ(shown, 7u);
  });
}

TEST_F(MgprTest, PauseWaitsForTheCardSenderAndResumeClearsHalt) {
  addCardPrinter();
  // The pause looks at the busy value again at this interval, so a short one ends the wait soon
  // after the sender is done.
  setEnv("QV_SETTING_PRINTER_PAUSE_RECHECK_MS", "50");
  inChild([] {
    putDword(side::kPrintProcessorStatus, side::kCardSenderBusy, 1);
    // Taken before the sender starts, so that the pause can only have waited
    // longer than the sender's 300 ms.
    const auto start = std::chrono::steady_clock::now();
    std::jthread sender([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      putDword(side::kPrintProcessorStatus, side::kCardSenderBusy, 0);
    });
    EXPECT_TRUE(PausePrintProcessor(kPrinter));
    // Only a lower bound: a slow machine may take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    sender.join();
    DWORD halt = 0;
    ASSERT_TRUE(getDword(side::kPrintProcessorStatus, side::kHalt, halt));
    // A finished pause leaves the halt value at 1, and the resume below sets it back to 0.
    EXPECT_EQ(halt, 1u);
    EXPECT_EQ(ResumePrintProcessor(kPrinter), 1u);
    ASSERT_TRUE(getDword(side::kPrintProcessorStatus, side::kHalt, halt));
    EXPECT_EQ(halt, 0u);
  });
}

// The state value's lock held by another process for longer than a client
// waits: the write fails, and so does every call that relies on it.
TEST_F(MgprTest, ResumeAndDisplayErrorsFailWhenTheirWriteFails) {
  addCardPrinter();
  startServer();
  // Half a second for the client, while the holder keeps the lock until released, for up to 30
  // seconds.
  setEnv("QV_SETTING_QAV_LOCK_WAIT_MS", "500");
  for (const char16_t* value : {side::kHalt, side::kDisplayErrors}) {
    qavtest::Signal held, release;
    // The lock's name is derived from the value's name alone, without the printer or the key.
    const std::u16string lock = qav::valueLockName(value);
    const pid_t holder = spawn([&] {
      HANDLE m = CreateMutexW(nullptr, FALSE, lock.c_str());
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
      // Posted only once the mutex is owned, so the client's write cannot get in before the lock
      // is taken.
      held.post();
      // The limit lets the holder end by itself if the test returns before release.post().
      release.wait(30000);
      ReleaseMutex(m);
      CloseHandle(m);
    });
    ASSERT_TRUE(held.wait());
    // Compares the text, since the constants are plain character pointers.
    const bool halt = std::u16string(value) == side::kHalt;
    inChild([halt] {
      if (!halt) {
        SetLastError(0);
        EXPECT_FALSE(MGPR_NAME(DisplayErrors)(kPrinter, 7));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
        return;
      }
      // Lambdas without captures convert to function pointers, which gives calls with different
      // parameters one common form. Each of the four must return 0 when the halt value cannot be
      // written.
      const struct {
        const char* name;
        DWORD (*call)(LPCTSTR);
      } calls[] = {
          {"ResumePrintProcessor", [](LPCTSTR p) { return ResumePrintProcessor(p); }},
          {"CancelCleanPrinter", [](LPCTSTR p) { return CancelCleanPrinter(p, nullptr, 0); }},
          {"ResumeJobs", [](LPCTSTR p) { return ResumeJobs(p, nullptr, 0); }},
          {"CleanPrinter", [](LPCTSTR p) { return MGPR_NAME(CleanPrinter)(p); }},
      };
      for (const auto& c : calls) {
        SetLastError(0);
        EXPECT_EQ(c.call(kPrinter), 0u) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << c.name;
      }
    });
    release.post();
    EXPECT_CHILD_PASSED(join(holder));
  }
  // With the locks free again, both say success.
  inChild([] {
    // Success now shows that the failures came from the held locks and left nothing lasting
    // behind.
    EXPECT_EQ(ResumePrintProcessor(kPrinter), 1u);
    EXPECT_TRUE(MGPR_NAME(DisplayErrors)(kPrinter, 7));
  });
}

TEST_F(MgprTest, PauseGivesUpOnACardSenderThatStaysBusy) {
  addCardPrinter();
  setEnv("QV_SETTING_PRINTER_PAUSE_RECHECK_MS", "50");
  setEnv("QV_SETTING_PRINTER_PAUSE_WAIT_MS", "300");
  inChild([] {
    // Nothing ever clears this, so the pause has to end by its 300 ms limit, about six rechecks of
    // 50 ms.
    putDword(side::kPrintProcessorStatus, side::kCardSenderBusy, 1);
    SetLastError(0);
    EXPECT_FALSE(PausePrintProcessor(kPrinter));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  });
}

TEST_F(MgprTest, OpenAndCloseWinPrinter) {
  addCardPrinter();
  inChild([] {
    HANDLE handle = nullptr;
    ASSERT_TRUE(OpenWinPrinter(kPrinter, &handle));
    EXPECT_TRUE(CloseWinPrinter(handle));
    EXPECT_FALSE(CloseWinPrinter(nullptr));
    EXPECT_FALSE(OpenWinPrinter(TEXT("No Such Printer"), &handle));
    // The variable still held the handle closed above; a failed open must reset it to null.
    EXPECT_EQ(handle, nullptr);
  });
}

}  // namespace
}  // namespace mgprtest
