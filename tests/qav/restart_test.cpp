// A status monitor keeps its state-store keys open for as long as it runs;
// the machine's registry server may restart under it (its unit restarts it
// on failure). The store opens the keys again by their paths and carries
// on, on the right keys.
#include <qav/qav.h>
#include <qv/spool.h>

#include "advapi32/machine_server.h"
#include "qav/proc.h"
#include "qav/reg_util.h"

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
    ASSERT_EQ(qv::spool::addPrinter(kPrinter), ERROR_SUCCESS);
    HKEY cards = OpenQAVKeyW(kPrinter, u"PrinterStatus\\CardCount");
    ASSERT_NE(cards, nullptr);
    ASSERT_EQ(qav_writeDWORDW(cards, u"Counter", 1), ERROR_SUCCESS);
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

}  // namespace
