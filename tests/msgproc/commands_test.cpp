// Commands and job decisions as the stand-in language monitor and print
// processor receive them, in a process of their own.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

namespace side = qav::side;

// Header fields as hex: parameter (little-endian), class, command, flag, two zero bytes.
std::string header(const char* parameter, const char* cls, const char* command, const char* flag = "00") {
  // Nine bytes as 18 hex digits: header(kZero, "01", "05") gives "000000000105000000". What a test
  // appends to it is the data that follows the header in the packet.
  return std::string(parameter) + cls + command + flag + "0000";
}
const char* const kZero = "00000000";
// Parameter of an abort for all jobs, in the place where a single job has its number.
const char* const kAll = "ffffffff";

Logged lm(const char* name, std::string data) { return {"LM", name, std::move(data)}; }

// e{} zeroes the fields that are not set here, so a decision can depend only on the number, the
// state and the flag given by the test.
JobStatusEntry job(LONG id, BYTE state, BYTE flag = 0) {
  JobStatusEntry e{};
  e.printerJobId = id, e.state = state, e.removeFlag = flag;
  return e;
}

// These tests need a server that takes the requests, answers them and logs them for logged().
// Unserved below leaves it out to see the time-outs.
class Commands : public MgprTest {
 protected:
  void SetUp() override {
    MgprTest::SetUp();
    addCardPrinter();
    startServer();
  }
};

TEST_F(Commands, EachSenderPostsItsPacket) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<Logged> expected;
  };
  // Header of the requests that are told apart by their name alone: parameter 0, class and command
  // both ff.
  const std::string text = header(kZero, "ff", "ff");
  // Job numbers go out low byte first: 17 is 0x11, so its parameter reads "11000000". In the
  // aborts the byte after the header is 02 with eject and 00 without. Aborting job 17 with the
  // delete argument TRUE changes the request's name to "Delete job", and the last argument 1
  // becomes flag byte 01.
  const std::vector<Case> cases = {
      {"restart", [] { RestartPrinter(kPrinter, nullptr, 0); }, {lm("RequestName", header(kZero, "01", "01") + "00")}},
      {"resume jobs", [] { ResumeJobs(kPrinter, nullptr, 0); }, {lm("RequestName", header(kZero, "01", "05"))}},
      {"abort 17 with eject",
       [] { SendAbortCommand(kPrinter, 17, nullptr, nullptr, FALSE, TRUE, 0); },
       {lm("RequestName", header("11000000", "01", "06") + "02")}},
      {"abort 17 deleted, no eject",
       [] { SendAbortCommand(kPrinter, 17, nullptr, nullptr, TRUE, FALSE, 1); },
       {lm("Delete job", header("11000000", "01", "06", "01") + "00")}},
      {"abort all without delete",
       [] { SendAbortAllJobsCommand(kPrinter, FALSE, nullptr, nullptr, 0); },
       {lm("", header(kAll, "01", "06") + "02")}},
      {"remove message",
       [] { RemovePrinterInformationMsg(kPrinter, nullptr, 0); },
       {lm("RequestName", header(kZero, "01", "07"))}},
      {"flag 2 is sent as 0",
       [] {
         // The parameter 0x01020304 is sent as "04030201", while the data bytes follow the header
         // in their own order, aa then bb.
         const BYTE data[] = {0xAA, 0xBB};
         SendPrinterRequest(kPrinter, 0x42, 0x01020304, data, 2, nullptr, nullptr, TEXT("Mine"), 2);
       },
       {lm("Mine", header("04030201", "01", "42") + "aabb")}},
      {"clean printer",
       [] {
         MGPR_NAME(CleanPrinter)
         (kPrinter);
       },
       {lm("RequestName", header(kZero, "01", "83") + "07")}},
      {"clean laminator",
       [] {
         // Same command 83 as for the printer; only the byte after the header tells the two
         // cleanings apart, 25 here and 07 there.
         MGPR_NAME(CleanLaminator)
         (kPrinter);
       },
       {lm("RequestName", header(kZero, "01", "83") + "25")}},
      {"clear PP errors", [] { ClearPrintProcessorError(kPrinter); }, {{"PP", "Clear PP errors", text}}},
      {"clear LM errors", [] { ClearLanguageMonitorError(kPrinter); }, {lm("Clear LM errors", text)}},
      {"resume polling",
       [] {
         MGPR_NAME(SetPrinterPollingState)
         (kPrinter, TRUE);
       },
       {lm("Resume LM", text)}},
      {"suspend polling",
       [] {
         MGPR_NAME(SetPrinterPollingState)
         (kPrinter, FALSE);
       },
       {lm("Suspend LM", text)}},
      {"warning, engine 12", [] { ClearPrinterWarning(kPrinter, nullptr, 0); }, {lm("Clear Printer warning", text)}},
      {"delete job command",
       [] {
         // 0x1234 becomes "34120000". Command 05 resumes the jobs when its parameter is 0, as in
         // the "resume jobs" case; with a job number and the name "Delete job" it deletes that
         // job.
         MGPR_NAME(SendCommand)
         (kPrinter, 0x1234, MGPR_COMMAND_DELETE_JOB);
       },
       {lm("Delete job", header("34120000", "01", "05"))}},
      {"abort all command",
       [] {
         // The job number 5 is not used: the packet has the parameter for all jobs.
         MGPR_NAME(SendCommand)
         (kPrinter, 5, MGPR_COMMAND_ABORT_ALL);
       },
       {lm("Delete job", header(kAll, "01", "06") + "02")}},
  };
  for (const Case& c : cases) {
    // The log runs on from case to case, so it is emptied first; otherwise the packets of earlier
    // cases would count against this one.
    clearLog();
    inChild([&] {
      // Each call starts with the halt set, whatever the case before left behind. JobDecisions
      // below also checks that it is lifted.
      putDword(side::kPrintProcessorStatus, side::kHalt, 1);
      c.call();
    });
    // The whole log is compared, so a packet too many fails the case just as a missing one does.
    EXPECT_EQ(logged(), c.expected) << c.what;
  }
}

TEST_F(Commands, AbortAnswersIntoTheCallersBuffer) {
  inChild([] {
    BYTE answer[8];
    // The buffer is larger than the length passed in, 8 bytes against 4. The filler shows whether
    // the call writes past those 4.
    std::memset(answer, 0xEE, sizeof answer);
    DWORD length = 4;
    SendAbortCommand(kPrinter, 3, answer, &length, TRUE, TRUE, 0);
    EXPECT_EQ(length, 4u);
    DWORD value = 0;
    std::memcpy(&value, answer, 4);
    EXPECT_EQ(value, 6u + 3u * 0x100u);
    EXPECT_EQ(answer[4], 0xEE);
  });
}

TEST_F(Commands, ReturnLengthIsZeroWhenNothingCameBack) {
  inChild([] {
    // No buffer for the answer: nothing can come back.
    DWORD length = 77;
    SendPrinterRequest(kPrinter, 5, 0, nullptr, 0, nullptr, &length, nullptr, 0);
    EXPECT_EQ(length, 0u);
    // A printer whose requests key cannot be reached sends nothing.
    BYTE answer[4];
    // Back to 77, which is neither 0 nor a possible answer length here, so the check proves that
    // the call itself stored the 0.
    length = 77;
    SendPrinterRequest(nullptr, 5, 0, nullptr, 0, answer, &length, nullptr, 0);
    EXPECT_EQ(length, 0u);
    // The answer of a served command still comes back with its length.
    length = sizeof answer;
    SendPrinterRequest(kPrinter, 5, 0, nullptr, 0, answer, &length, nullptr, 0);
    EXPECT_EQ(length, 4u);
  });
}

// No one serves the requests: each wait ends in a time-out that the caller
// must hear about.
class Unserved : public MgprTest {
 protected:
  void SetUp() override {
    MgprTest::SetUp();
    // Nobody answers in these tests, so each wait runs to its end. 300 ms with a recheck every 50
    // ms leaves room for several rechecks and still keeps the tests short. The settings have to be
    // in place before a test makes its calls.
    setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "300");
    setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "50");
    setEnv("QV_SETTING_PRINTER_PAUSE_RECHECK_MS", "50");
    setEnv("QV_SETTING_PRINTER_PAUSE_WAIT_MS", "300");
    addCardPrinter();
  }
};

TEST_F(Unserved, PollingStateRequestThatTimesOutFails) {
  inChild([] {
    for (BOOL resume : {TRUE, FALSE}) {
      // Cleared in each round, or the time-out of the first call could pass for that of the
      // second.
      SetLastError(0);
      EXPECT_FALSE(MGPR_NAME(SetPrinterPollingState)(kPrinter, resume));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    }
  });
}

TEST_F(Unserved, ReturnLengthIsZeroAfterATimeOut) {
  inChild([] {
    BYTE answer[4] = {};
    // Starts at 4, the size of the buffer, so a call that left it alone on a time-out would look
    // like a full answer.
    DWORD length = sizeof answer;
    SendPrinterRequest(kPrinter, 5, 0, nullptr, 0, answer, &length, nullptr, 0);
    EXPECT_EQ(length, 0u);
  });
}

TEST_F(Unserved, NoCleaningWhileTheCardSenderStaysBusy) {
  struct Case {
    const char* what;
    // Both cleaning functions have this signature, so one body can check them in turn.
    DWORD (*clean)(LPCTSTR);
  };
  const Case cases[] = {{"printer", MGPR_NAME(CleanPrinter)}, {"laminator", MGPR_NAME(CleanLaminator)}};
  for (const Case& c : cases) {
    inChild([&] {
      // Nothing in the test clears the busy value, so the wait for the card sender can end only by
      // its time-out.
      putDword(side::kPrintProcessorStatus, side::kCardSenderBusy, 1);
      SetLastError(0);
      EXPECT_EQ(c.clean(kPrinter), 0u) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT)) << c.what;
      // The halt is lifted again.
      DWORD halt = 9;
      // 9 is neither halted nor lifted, so the 0 checked next must have been read from the stored
      // value.
      ASSERT_TRUE(getDword(side::kPrintProcessorStatus, side::kHalt, halt));
      EXPECT_EQ(halt, 0u) << c.what;
      // And no cleaning request was posted.
      HKEY requests = OpenQAVKeyW(kPrinterW, side::kLMonRequests);
      ASSERT_NE(requests, nullptr);
      WCHAR name[64];
      DWORD chars = 64;
      // Requests are subkeys of this key. If there is none at index 0, the key is empty, which the
      // log could not show because no server is running.
      EXPECT_EQ(RegEnumKeyExW(requests, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
                static_cast<LONG>(ERROR_NO_MORE_ITEMS))
          << c.what;
      CloseQAVKeyW(requests);
    });
  }
}

// Neither a printer nor a server is set up, so the error can come only from the null name.
TEST_F(MgprTest, PauseWithoutAPrinterIsAnInvalidParameter) {
  inChild([] {
    SetLastError(0);
    EXPECT_FALSE(PausePrintProcessor(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  });
}

TEST_F(Commands, UnknownCommandTypeStillResumesAndClears) {
  inChild([] {
    // An error block with only its first byte set, stored so that the monitor has an error when
    // the command arrives.
    const BYTE error[16] = {1};
    putValue(side::kLmStatus, side::kErrors, error, sizeof error);
    putDword(side::kPrintProcessorStatus, side::kHalt, 1);
    SetLastError(0);
    // Command type 5 is refused, but the clean-up around it still runs: the caller gets FALSE and
    // the halt is lifted all the same.
    EXPECT_FALSE(MGPR_NAME(SendCommand)(kPrinter, 1, 5));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_BAD_COMMAND);
    DWORD halt = 9;
    ASSERT_TRUE(getDword(side::kPrintProcessorStatus, side::kHalt, halt));
    EXPECT_EQ(halt, 0u);
  });
  // The clear request is the only one expected; nothing is sent for job 1.
  const std::vector<Logged> expected = {lm("Clear LM errors", header(kZero, "ff", "ff"))};
  EXPECT_EQ(logged(), expected);
}

TEST_F(Commands, JobDecisions) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<Logged> expected;
  };
  // Sent when a decision finds no job to act on. The cancel cases use the same command 05 with a
  // job number and the name "Delete job" instead.
  const std::string resume = header(kZero, "01", "05");
  const std::vector<Case> cases = {
      {"bad jobs: only the state-3 job, with eject",
       [] {
         // State 1 is left alone. Job 22 is 0x16, hence "16000000", and the trailing 02 asks for
         // the eject.
         const JobStatusEntry e[2] = {job(21, 1), job(22, 3)};
         AbortBadJobs(kPrinter, e, 2);
       },
       {lm("Delete job", header("16000000", "01", "06") + "02")}},
      {"bad jobs: none bad resumes the jobs",
       [] {
         const JobStatusEntry e[2] = {job(21, 1), job(22, 2)};
         AbortBadJobs(kPrinter, e, 2);
       },
       {lm("RequestName", resume)}},
      {"internal job -2 aborted without eject",
       [] {
         // The negative number goes out as its two's complement: -2 is 0xfffffffe, low byte first
         // "feffffff".
         const JobStatusEntry e[1] = {job(-2, 1)};
         AbortInternalPrinterJobs(kPrinter, e, 1);
       },
       {lm("Delete job", header("feffffff", "01", "06") + "00")}},
      {"no-eject looks at two entries only, whatever the count",
       [] {
         // The count of 7 is larger than the array on purpose: a loop that went by it would read
         // past the two entries.
         const JobStatusEntry e[2] = {job(1, 0), job(2, 0)};
         AbortNoEjectJob(kPrinter, e, 7);
       },
       {lm("Delete job", header("01000000", "01", "06") + "00"),
        lm("Delete job", header("02000000", "01", "06") + "00")}},
      {"cancel: flagged and state 4",
       [] {
         // Either sign is enough: job 5 has the flag but state 1, job 6 has state 4 but no flag.
         const JobStatusEntry e[2] = {job(5, 1, 1), job(6, 4)};
         CancelJobs(kPrinter, e, 2);
       },
       {lm("Delete job", header("05000000", "01", "05")), lm("Delete job", header("06000000", "01", "05"))}},
      {"cancel: nothing to cancel resumes",
       [] {
         // State 3 makes a job bad for AbortBadJobs, but CancelJobs does not take it without the
         // flag.
         const JobStatusEntry e[1] = {job(5, 3)};
         CancelJobs(kPrinter, e, 1);
       },
       {lm("RequestName", resume)}},
      {"abort all, flag 0", [] { AbortAllJobs(kPrinter, nullptr, 0); }, {lm("RequestName", resume)}},
      {"abort all, flag 2",
       [] { AbortAllJobs(kPrinter, nullptr, 2); },
       {lm("Delete job", header(kAll, "01", "06") + "02")}},
      {"bad jobs with a count but no array", [] { AbortBadJobs(kPrinter, nullptr, 2); }, {lm("RequestName", resume)}},
  };
  for (const Case& c : cases) {
    clearLog();
    inChild([&] {
      putDword(side::kPrintProcessorStatus, side::kHalt, 1);
      c.call();
      DWORD halt = 9;
      // The halt must be gone after each decision, whether it aborted, cancelled or only resumed.
      // A value left at 1 would keep the print processor halted.
      ASSERT_TRUE(getDword(side::kPrintProcessorStatus, side::kHalt, halt));
      EXPECT_EQ(halt, 0u) << c.what;
    });
    EXPECT_EQ(logged(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace mgprtest
