// Clearing errors: status entries to codes, the most urgent code, and the
// clear action it runs against the stand-in monitor.
#include <cstring>
#include <functional>
#include <vector>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

namespace side = qav::side;

std::vector<BYTE> statusEntries(std::initializer_list<std::pair<WORD, WORD>> entries) {
  std::vector<BYTE> out;
  for (auto [group, value] : entries) {
    // Six bytes for each entry: two zero bytes, then group and value, low byte first. {0x0B00, 3}
    // becomes 00 00 00 0B 03 00.
    for (BYTE b : {BYTE(0), BYTE(0), BYTE(group), BYTE(group >> 8), BYTE(value), BYTE(value >> 8)}) out.push_back(b);
  }
  return out;
}

JobStatusEntry job(LONG id, BYTE state) {
  JobStatusEntry e{};
  e.printerJobId = id, e.state = state;
  return e;
}

// The cover-open sign is bit 0x80 of the third byte; the other bytes stay 0.
const BYTE kCoverOpen[8] = {0, 0, 0x80};

TEST_F(MgprTest, ClearErrorsRunsTheActionOfTheMostUrgentError) {
  addCardPrinter(1);
  startServer();
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::vector<Logged> expected;
  };
  // Parameter 0, class 01, command 05: the packet that resumes the jobs.
  const std::string resume = "000000000105000000";
  const std::vector<Case> cases = {
      {"DM 00763 aborts the bad job; the cover-open warning is filtered out",
       [] {
         // Both errors are present, but only DM 00763 decides. Its action aborts job 22, which is
         // 0x16 and in state 3, and leaves job 21 in state 1 alone.
         putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, kCoverOpen, sizeof kCoverOpen);
         const auto e = statusEntries({{0x0B00, 3}});
         putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
         const JobStatusEntry jobs[2] = {job(21, 1), job(22, 3)};
         putValue(side::kJobStatus, side::kJobList, jobs, sizeof jobs);
       },
       {{"LM", "Delete job",
         "160000000106000000"
         "02"}}},
      {"priority 5 beats the cover (priority 10): cancel jobs, none to cancel",
       [] {
         // The lower priority number wins. Job 30 has state 1 and no remove flag, so cancelling
         // finds nothing and only resumes.
         putValue(side::kPhotocellStatusKey, side::kPhotocellStatus, kCoverOpen, sizeof kCoverOpen);
         const auto e = statusEntries({{0x0B00, 7}});
         putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
         // With the cover code first, abort-all would send command 6 for this job list.
         const JobStatusEntry jobs[1] = {job(30, 1)};
         putValue(side::kJobStatus, side::kJobList, jobs, sizeof jobs);
       },
       {{"LM", "RequestName", resume}}},
      {"monitor value 97 is the cover code: abort all with no jobs resumes, then monitor errors cleared",
       [] {
         BYTE e[16] = {};
         // The code is read from byte 12 of the 16-byte block; the rest stays 0.
         e[12] = 97;
         putValue(side::kLmStatus, side::kErrors, e, sizeof e);
       },
       {{"LM", "RequestName", resume}, {"LM", "Clear LM errors", "00000000ffff000000"}}},
      {"41 entries are too many: no errors",
       [] {
         // 41 entries of 6 bytes make 246 bytes. The list is dropped as a whole and not cut short,
         // since even one DM 00763 would have sent a packet.
         std::vector<BYTE> e;
         for (int i = 0; i < 41; ++i)
           for (BYTE b : statusEntries({{0x0B00, 3}})) e.push_back(b);
         putValue(side::kErrorStatus, side::kErrors, e.data(), DWORD(e.size()));
       },
       {}},
      {"no errors: nothing sent", [] {}, {}},
  };
  for (const Case& c : cases) {
    clearLog();
    inChild([&] {
      // The cases share one printer, and its stored values outlive the child. Errors, photocell
      // status and job list are removed before each setUp, so a case sees only what it stored
      // itself.
      for (const char16_t* key : {side::kErrorStatus, side::kLmStatus, side::kPpStatus}) {
        HKEY k = OpenQAVKeyW(kPrinterW, key);
        qav_deleteW(k, side::kErrors);
        CloseQAVKeyW(k);
      }
      HKEY k = OpenQAVKeyW(kPrinterW, side::kPhotocellStatusKey);
      qav_deleteW(k, side::kPhotocellStatus);
      CloseQAVKeyW(k);
      k = OpenQAVKeyW(kPrinterW, side::kJobStatus);
      qav_deleteW(k, side::kJobList);
      CloseQAVKeyW(k);
      c.setUp();
      // TRUE is expected in the cases without errors too: having nothing to clear is no failure.
      EXPECT_TRUE(MGPR_NAME(ClearErrors)(kPrinter)) << c.what;
    });
    EXPECT_EQ(logged(), c.expected) << c.what;
  }
}

TEST_F(MgprTest, ClearErrorsIsGated) {
  // With 255 in place of the 1 used above, the call is refused as not supported. No server is
  // started, as no request is expected.
  addCardPrinter(255);
  inChild([] {
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(ClearErrors)(kPrinter));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  });
}

}  // namespace
}  // namespace mgprtest
