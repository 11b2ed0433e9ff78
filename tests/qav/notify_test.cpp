// Change notification across processes, on the NT family through the
// registry and on Windows 95/98 through the store's shared map.
#include <qav/qav.h>
#include <qv/spool.h>

#include <signal.h>

#include "qav/proc.h"
#include "qav/reg_util.h"

namespace {

using namespace qavtest;

// Runs a watcher and a writer in separate child processes and steps them through Signals, so that
// a change comes after the watch is registered and is checked before the next one. The Signals are
// declared ahead of the spawn because both sides need the same ones. The fixture first creates two
// printers in a child that exits; the tests then judge a watch by waiting on its event. The map
// tests further down mostly read the text dump instead and count free descriptors and event
// entries, out of 400 of each.
class Notify : public ProcessTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // Replaces the nt6 that the base set. The value reaches only children spawned afterwards,
    // because spawn copies the settings into the child's environment, so it has to come before
    // inChild.
    setEnv("QV_SETTING_WINDOWS_VERSION", GetParam());
    inChild([] {
      for (const char16_t* name : {u"Card P1", u"Card P10"}) {
        ASSERT_EQ(qv::spool::addPrinter(name), ERROR_SUCCESS);
        HKEY key = OpenQAVKeyW(name, u"PrinterStatus\\ErrorStatus");
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(CloseQAVKeyW(key));
      }
    });
  }
};

TEST_P(Notify, WriteInOneProcessWakesAWatcherInAnother) {
  Signal ready, wrote;
  const pid_t watcher = spawn([&] {
    HKEY root = OpenQAVKeyW(u"Card P1", u"");
    ASSERT_NE(root, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(root, TRUE, event), ERROR_SUCCESS);
    // Posted after the registration has succeeded; a write made earlier would not be reported and
    // the wait would run out.
    ready.post();
    EXPECT_EQ(WaitForSingleObject(event, 15000), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_TRUE(CloseQAVKeyW(root));
  });
  ASSERT_TRUE(ready.wait());
  inChild([] {
    HKEY key = OpenQAVKeyW(u"Card P1", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qav_writeDWORDW(key, u"Errors", 1), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  EXPECT_CHILD_PASSED(join(watcher));
}

TEST_P(Notify, EachRegistrationFiresOnce) {
  Signal ready, wrote, reset, wroteAgain, again, wroteThird;
  const pid_t watcher = spawn([&] {
    HKEY root = OpenQAVKeyW(u"Card P1", u"");
    ASSERT_NE(root, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(root, TRUE, event), ERROR_SUCCESS);
    ready.post();
    ASSERT_TRUE(wrote.wait());
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    // The event is manual reset, so without this the next wait would succeed at once on the first
    // change and hide whether the second write fired.
    ResetEvent(event);
    reset.post();
    ASSERT_TRUE(wroteAgain.wait());
    // The second write has finished by now, yet the registration was spent on the first, so the
    // event has to stay unset for the whole 300 ms.
    EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT));
    ASSERT_EQ(qav_notifyW(root, TRUE, event), ERROR_SUCCESS);
    again.post();
    ASSERT_TRUE(wroteThird.wait());
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_TRUE(CloseQAVKeyW(root));
  });
  const pid_t writer = spawn([&] {
    HKEY key = OpenQAVKeyW(u"Card P1", u"PrintProcessorStatus");
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(qav_writeDWORDW(key, u"Halt", 1), ERROR_SUCCESS);
    wrote.post();
    ASSERT_TRUE(reset.wait());
    EXPECT_EQ(qav_writeDWORDW(key, u"Halt", 0), ERROR_SUCCESS);
    wroteAgain.post();
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(qav_writeDWORDW(key, u"Halt", 1), ERROR_SUCCESS);
    wroteThird.post();
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  EXPECT_CHILD_PASSED(join(watcher));
  EXPECT_CHILD_PASSED(join(writer));
}

TEST_P(Notify, SubtreeWatchStopsAtTheKeyNameBoundary) {
  Signal ready, wrote, checked, wroteOwn;
  const pid_t watcher = spawn([&] {
    // The printer key of "Card P1" is a text prefix of that of "Card P10".
    HKEY printer = nullptr;
    // Opened through the store's own call so that the handle can be watched, and one level above
    // the QAV key that OpenQAVKeyW starts from. A match on bare text would take a change under
    // Printers\Card P10 for one under Printers\Card P1.
    ASSERT_EQ(qav_RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrinters + u"Card P1").c_str(), 0, KEY_READ, &printer),
              ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(printer, TRUE, event), ERROR_SUCCESS);
    ready.post();
    ASSERT_TRUE(wrote.wait());
    EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT));
    checked.post();
    wroteOwn.wait();
    // The registration from before is still pending, as the write under Card P10 did not use it
    // up. This wait shows that the earlier silence came from the key boundary and not from a dead
    // watch.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_TRUE(CloseQAVKeyW(printer));
  });
  ASSERT_TRUE(ready.wait());
  inChild([] {
    HKEY other = OpenQAVKeyW(u"Card P10", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(qav_writeDWORDW(other, u"Errors", 2), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(other));
  });
  wrote.post();
  ASSERT_TRUE(checked.wait());
  inChild([] {
    HKEY own = OpenQAVKeyW(u"Card P1", u"PrinterStatus\\ErrorStatus");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(qav_writeDWORDW(own, u"Errors", 2), ERROR_SUCCESS);
    EXPECT_TRUE(CloseQAVKeyW(own));
  });
  wroteOwn.post();
  EXPECT_CHILD_PASSED(join(watcher));
}

TEST_P(Notify, WatchWithoutSubtreeSeesNewRequestsButNotTheirValues) {
  Signal ready, created, rearmed, wrote;
  const pid_t watcher = spawn([&] {
    HKEY requests = OpenQAVKeyW(u"Card P1", u"ApplicationRequests\\LMonRequests");
    ASSERT_NE(requests, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // With FALSE the watch reports a new direct subkey but not a value stored inside one.
    ASSERT_EQ(qav_notifyW(requests, FALSE, event), ERROR_SUCCESS);
    ready.post();
    ASSERT_TRUE(created.wait());
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    ResetEvent(event);
    // Armed again before the client is allowed to write, since the first registration was spent on
    // the new subkey. Otherwise the timeout below would hold even if subkey values were reported.
    ASSERT_EQ(qav_notifyW(requests, FALSE, event), ERROR_SUCCESS);
    rearmed.post();
    ASSERT_TRUE(wrote.wait());
    EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT));
    CloseHandle(event);
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  const pid_t client = spawn([&] {
    HKEY requests = OpenQAVKeyW(u"Card P1", u"ApplicationRequests\\LMonRequests");
    ASSERT_NE(requests, nullptr);
    ASSERT_TRUE(ready.wait());
    HKEY request = OpenQAVSubkeyW(requests, TRUE, u"42 1000");
    ASSERT_NE(request, nullptr);
    created.post();
    ASSERT_TRUE(rearmed.wait());
    EXPECT_EQ(qav_writeDWORDW(request, u"RequestProcessed", 0), ERROR_SUCCESS);
    wrote.post();
    EXPECT_TRUE(CloseQAVKeyW(request));
    EXPECT_TRUE(CloseQAVKeyW(requests));
  });
  EXPECT_CHILD_PASSED(join(watcher));
  EXPECT_CHILD_PASSED(join(client));
}

INSTANTIATE_TEST_SUITE_P(Personalities, Notify, ::testing::Values("nt6", "nt5", "win9x"));

class NinetyFiveMap : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    setEnv("QV_SETTING_WINDOWS_VERSION", "win9x");
    inChild([] { ASSERT_EQ(qv::spool::addPrinter(u"Card M"), ERROR_SUCCESS); });
  }
};

std::u16string dump() {
  LPWSTR text = MapFileContentsStringW();
  // A missing dump becomes a text that fails the positive checks. An EXPECT_FALSE on it would
  // pass, so the callers pair that with a check for something the dump must contain.
  if (!text) return u"<none>";
  std::u16string out(text);
  LocalFree(text);
  return out;
}

// Counts are searched together with their line end: without the \r\n, a wanted count of 40 would
// also match 400.
bool contains(const std::u16string& text, const std::u16string& part) {
  return text.find(part) != std::u16string::npos;
}

TEST_F(NinetyFiveMap, DumpListsOpenKeysAndCloseFreesThem) {
  inChild([] {
    HKEY key = OpenQAVKeyW(u"Card M", u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(key, FALSE, event), ERROR_SUCCESS);
    std::u16string text = dump();
    EXPECT_TRUE(contains(text, u"QAV_FILE_MAP Contents \r\n"));
    EXPECT_TRUE(contains(text,
                         u"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Print\\Printers\\Card "
                         u"M\\QAV\\PrinterStatus\r\n"));
    EXPECT_TRUE(contains(text, u"Free RegHDesc Count = 399\r\n"));
    EXPECT_TRUE(contains(text, u"Free EventList Count = 399\r\n"));
    EXPECT_FALSE(contains(text, u"invalid!!"));
    // The event has not fired, so it is the close that has to hand back the registration along
    // with the descriptor.
    EXPECT_TRUE(CloseQAVKeyW(key));
    text = dump();
    EXPECT_TRUE(contains(text, u"Free RegHDesc Count = 400\r\n"));
    EXPECT_TRUE(contains(text, u"Free EventList Count = 400\r\n"));
    // A key without a record cannot be watched.
    HKEY direct = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &direct), ERROR_SUCCESS);
    EXPECT_EQ(qav_notifyW(direct, TRUE, event), ERROR_GEN_FAILURE);
    RegCloseKey(direct);
    CloseHandle(event);
    LPSTR narrow = MapFileContentsStringA();
    ASSERT_NE(narrow, nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(narrow).rfind("QAV_FILE_MAP Contents", 0), 0u);
    LocalFree(narrow);
  });
}

TEST_F(NinetyFiveMap, AFullMapStillOpensKeysAndTheDumpStaysInItsBlock) {
  inChild([] {
    std::vector<HKEY> keys;
    HKEY root = OpenQAVKeyW(u"Card M", u"");
    ASSERT_NE(root, nullptr);
    keys.push_back(root);
    while (keys.size() < 400) {
      // Opening the empty subpath gives another handle to the same key, and each takes a
      // descriptor: the root plus 399 of these makes 400.
      HKEY again = OpenQAVSubkeyW(root, FALSE, u"");
      ASSERT_NE(again, nullptr);
      keys.push_back(again);
    }
    // No descriptor is left: the key opens but cannot be watched.
    HKEY extra = OpenQAVSubkeyW(root, FALSE, u"");
    ASSERT_NE(extra, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(qav_notifyW(extra, TRUE, event), ERROR_GEN_FAILURE);
    // Succeeds with the same event, so the failure above comes from the missing descriptor and not
    // from a shortage of event entries.
    EXPECT_EQ(qav_notifyW(root, TRUE, event), ERROR_SUCCESS);

    LPWSTR text = MapFileContentsStringW();
    ASSERT_NE(text, nullptr);
    // 80000 bytes are 40000 wide characters; the text must stay under that count to leave room for
    // its terminator.
    EXPECT_EQ(LocalSize(text), 80000u);
    const std::u16string wide(text);
    LocalFree(text);
    EXPECT_LT(wide.size(), 40000u);
    EXPECT_EQ(wide.rfind(u"QAV_FILE_MAP Contents \r\n", 0), 0u);
    EXPECT_TRUE(contains(wide, u"Free RegHDesc Count = 0\r\n"));
    EXPECT_TRUE(contains(wide, u"Free EventList Count = 399\r\n"));

    LPSTR narrow = MapFileContentsStringA();
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(LocalSize(narrow), 40000u);
    const std::string text8(narrow);
    LocalFree(narrow);
    EXPECT_LT(text8.size(), 40000u);
    EXPECT_NE(text8.find("Free EventList Count = 399\r\n"), std::string::npos);

    EXPECT_TRUE(CloseQAVKeyW(extra));
    for (HKEY k : keys) EXPECT_TRUE(CloseQAVKeyW(k));
    CloseHandle(event);
  });
}

TEST_F(NinetyFiveMap, EntriesOfADeadProcessAreReclaimed) {
  // The map lives while some process has it open.
  Signal keeping, finish;
  const pid_t keeper = spawn([&] {
    HKEY key = OpenQAVKeyW(u"Card M", u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    keeping.post();
    finish.wait(30000);
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  ASSERT_TRUE(keeping.wait());
  Signal ready;
  const pid_t doomed = spawn([&] {
    HKEY key = OpenQAVKeyW(u"Card M", u"PrinterStatus");
    ASSERT_NE(key, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(qav_notifyW(key, TRUE, event), ERROR_SUCCESS);
    ready.post();
    // Stays alive without closing anything until SIGKILL, which lets no cleanup code run, so its
    // descriptor and registration are left in the map.
    for (;;) ::pause();
  });
  ASSERT_TRUE(ready.wait());
  ::kill(doomed, SIGKILL);
  // The status is not checked, because death by signal is the expected end; the join makes sure
  // that the process is gone before the map is read.
  join(doomed);
  inChild([] {
    const std::u16string before = dump();
    EXPECT_TRUE(contains(before, u"invalid!!")) << std::string(before.begin(), before.end());
    HKEY key = OpenQAVKeyW(u"Card M", u"PrintProcessorStatus");
    ASSERT_NE(key, nullptr);
    // Recording this key swept the dead process's entries.
    const std::u16string text = dump();
    EXPECT_FALSE(contains(text, u"invalid!!"));
    EXPECT_TRUE(contains(text, u"Free EventList Count = 400\r\n"));
    // Two descriptors are in use, the keeper's and this child's: 400 - 2 = 398. The event count is
    // back at 400 because the dead process held the one registration.
    EXPECT_TRUE(contains(text, u"Free RegHDesc Count = 398\r\n"));
    EXPECT_TRUE(CloseQAVKeyW(key));
  });
  finish.post();
  EXPECT_CHILD_PASSED(join(keeper));
}

TEST(MapDump, FixedTextOnTheNtFamily) {
  const pid_t pid = qvtest::spawn([] {
    ::setenv("QV_SETTING_WINDOWS_VERSION", "nt5", 1);
    ::setenv("QV_SETTING_KERNEL_NAMESPACE", ("qavt-dump-" + std::to_string(::getpid())).c_str(), 1);
    LPWSTR text = MapFileContentsStringW();
    LPSTR narrow = MapFileContentsStringA();
    ASSERT_TRUE(text && narrow);
    EXPECT_EQ(std::u16string(text), u"Mapfile is not used except on Win95/98!!");
    EXPECT_EQ(std::string(narrow), "Mapfile is not used except on Win95/98!!");
    // 8000 bytes wide against 4000 narrow: both blocks hold 4000 characters.
    EXPECT_EQ(LocalSize(text), 8000u);
    EXPECT_EQ(LocalSize(narrow), 4000u);
    LocalFree(text);
    LocalFree(narrow);
  });
  EXPECT_CHILD_PASSED(qvtest::join(pid, 20000));
}

}  // namespace
