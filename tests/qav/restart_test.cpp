// A status monitor keeps its state-store keys open for as long as it runs;
// the machine's registry server may restart under it (its unit restarts it
// on failure). The store opens the keys again by their paths and carries
// on, on the right keys.
#include <qav/qav.h>
#include <qv/spool.h>

#include <sys/socket.h>

#include <chrono>

#include "advapi32/machine_server.h"
#include "qav/counter.h"
#include "qav/proc.h"
#include "qav/reg_util.h"
#include "support/object_server.h"

namespace {

using namespace qavtest;

constexpr char16_t kPrinter[] = u"Restart P1";

class Restart : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_TRUE(server_.start((dir_ / "objserver.sock").string(), (dir_ / "machine").string()));
    setEnv("QV_SETTING_KERNEL_SERVER", server_.socket());
  }
  void TearDown() override {
    server_.stop();
    ProcessTest::TearDown();
  }
  qvtest::MachineServer server_;
};

TEST_F(Restart, AMonitorsKeysAndLocksRideThroughAServerRestart) {
  Signal ready, restarted;
  const pid_t monitor = spawn([&] {
    HKEY cards = nullptr;
    ASSERT_NO_FATAL_FAILURE(openCardCount(kPrinter, u"Counter", cards));
    ready.post();
    ASSERT_TRUE(restarted.wait());
    // A key opened first after the restart may get the number the old
    // handle had: the old handle must still reach its own key.
    HKEY other = OpenQAVKeyW(kPrinter, u"PrinterStatus\\Other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(qav_writeDWORDW(cards, u"Counter", 2), ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(cards, u"Counter", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(qav_readDWORDW(other, u"Counter", &value), ERROR_GEN_FAILURE);  // never written there
    HKEY again = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(again, nullptr);
    value = 0;
    EXPECT_EQ(qav_readDWORDW(again, u"Counter", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(CloseQAVKeyW(again));
    EXPECT_TRUE(CloseQAVKeyW(other));
    EXPECT_TRUE(CloseQAVKeyW(cards));
  });
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(server_.restart());
  restarted.post();
  EXPECT_CHILD_PASSED(join(monitor));
}

// With the server stopped, the store's calls fail at once with the
// server's own error and say why, rather than trying their locks for
// seconds each and failing with ERROR_GEN_FAILURE.
TEST_F(Restart, AStoppedServerFailsTheStoresCallsAtOnceAndSaysWhy) {
  Signal ready, stopped;
  const pid_t monitor = spawn([&] {
    HKEY cards = nullptr;
    ASSERT_NO_FATAL_FAILURE(openCardCount(kPrinter, u"Counter", cards));
    ready.post();
    ASSERT_TRUE(stopped.wait());
    OwnStderr err;
    // The first call waits a little (2 s) for a server that restarts; the
    // others fail at once: together they take milliseconds, where one more
    // wait for the server would take seconds.
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(cards, u"Counter", &value), ERROR_SERVICE_NOT_ACTIVE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qav_writeDWORDW(cards, u"Counter", 2), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(qav_writeDWORDW(cards, u"Fresh", 2), ERROR_SERVICE_NOT_ACTIVE);  // a lock never taken before
    SetLastError(0);
    EXPECT_EQ(OpenQAVKeyW(kPrinter, u"PrinterStatus\\Other"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    SetLastError(0);
    EXPECT_FALSE(CloseQAVKeyW(cards));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    const std::string said = err.said();
    EXPECT_NE(said.find("state store could not take its lock"), std::string::npos) << said;
    EXPECT_NE(said.find("no object server is running"), std::string::npos) << said;
  });
  ASSERT_TRUE(ready.wait());
  server_.stop();
  stopped.post();
  EXPECT_CHILD_PASSED(join(monitor));
}

// A store call on a server that takes connections but never answers fails
// with ERROR_TIMEOUT after one reply timeout: once its first request timed
// out, the requests it makes after that fail at once, with no connection
// and no wait of their own.
TEST_F(Restart, AStoreCallOnAServerThatNeverAnswersWaitsOneReplyTimeout) {
  const std::string path = (dir_ / "silent.sock").string();
  const int silent = qvtest::listenAt(path, SOCK_NONBLOCK);  // connections queue; nobody reads them
  ASSERT_GE(silent, 0);
  inChild([&] {
    ::setenv("QV_SETTING_KERNEL_SERVER", path.c_str(), 1);
    ::setenv("QV_SETTING_KERNEL_REPLY_TIMEOUT_MS", "300", 1);
    OwnStderr err;
    SetLastError(0);
    EXPECT_EQ(OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
  });
  int made = 0;
  for (int c; (c = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++made) ::close(c);
  ::close(silent);
  EXPECT_EQ(made, 1);
}

// A caller waiting for a store lock when the server restarts has its wait
// cut off (not refused as a stale handle): it opens the lock afresh in the
// new server and its call goes through.
TEST_F(Restart, ALockWaitCutOffByARestartTakesTheLockAfresh) {
  Signal holding, waiting, done;
  const pid_t holder = spawn([&] {
    HKEY cards = nullptr;
    ASSERT_NO_FATAL_FAILURE(openCardCount(kPrinter, u"Held", cards));
    HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, qav::valueLockName(u"Held").c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    holding.post();
    ASSERT_TRUE(done.wait());
  });
  ASSERT_TRUE(holding.wait());
  const pid_t writer = spawn([&] {
    HKEY cards = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(cards, nullptr);
    waiting.post();
    EXPECT_EQ(qav_writeDWORDW(cards, u"Held", 5), ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(qav_readDWORDW(cards, u"Held", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(CloseQAVKeyW(cards));
  });
  ASSERT_TRUE(waiting.wait());
  ::usleep(300000);  // the writer waits for the lock in the server
  ASSERT_TRUE(server_.restart());
  EXPECT_CHILD_PASSED(join(writer));
  done.post();
  EXPECT_CHILD_PASSED(join(holder));
}

}  // namespace
