// Ribbon information through the stand-in monitor, and ribbon type numbers.
#include <cstring>
#include <string>

#include "msgproc/mgpr_fixture.h"

namespace mgprtest {
namespace {

namespace side = qav::side;

TEST_F(MgprTest, RibbonTypeByStatusAndDriverClass) {
  struct Case {
    DWORD status;
    DWORD driverClass;
    DWORD type;
  };
  // Only the low byte of the status counts: 0x120 is looked up as 32 and 0xFFFFFF06 as 6. Statuses
  // 4, 11 and 32 give another type for classes 8 and 2 than for 5, while 33, 40 and 255 come back
  // unchanged.
  const Case cases[] = {
      {0, 5, 1},      {1, 5, 2},           {2, 5, 4},   {3, 5, 3},   {4, 5, 5},   {4, 8, 25},    {4, 2, 25},
      {5, 5, 23},     {6, 5, 11},          {7, 5, 13},  {8, 5, 12},  {9, 5, 6},   {10, 5, 7},    {11, 5, 8},
      {11, 8, 27},    {12, 5, 9},          {13, 5, 14}, {14, 5, 15}, {15, 5, 16}, {16, 5, 17},   {17, 5, 18},
      {18, 5, 20},    {19, 5, 19},         {20, 5, 10}, {21, 5, 21}, {22, 5, 22}, {23, 5, 11},   {31, 8, 11},
      {32, 5, 24},    {32, 8, 26},         {32, 2, 26}, {33, 5, 33}, {40, 8, 40}, {255, 5, 255}, {0x120, 5, 24},
      {0x120, 8, 26}, {0xFFFFFF06, 2, 11},
  };
  // Grouped by class so that the printer is set up once per class. A row with a class not listed
  // here would be skipped without notice.
  for (DWORD driverClass : {5u, 8u, 2u}) {
    addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12), qv::spool::dwordValue(u"DriverClass", driverClass)});
    inChild([&] {
      for (const Case& c : cases) {
        if (c.driverClass != driverClass) continue;
        EXPECT_EQ(MGPR_NAME(GetRibbonTypeFromHifStatus)(kPrinter, c.status), c.type)
            << "status " << c.status << " class " << c.driverClass;
      }
    });
  }
}

TEST_F(MgprTest, RibbonStatusAsksTheMonitorAndReadsItsAnswer) {
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12)}, u"Vlt Print Processor");
  startServer(0x0B);
  inChild([] {
    // Four bytes more than the call may fill, preset to 0xCD to show a write past the end.
    BYTE info[MGPR_RIBBON_INFO_BYTES + 4];
    std::memset(info, 0xCD, sizeof info);
    ASSERT_TRUE(MGPR_NAME(GetRibbonStatus)(kPrinter, info));
    EXPECT_EQ(info[1], 0x0B);
    EXPECT_EQ(info[26], 0x77);
    EXPECT_EQ(info[27], 0xCD);
  });
  // Exactly one request, on the language monitor's key, and none on the print processor's.
  const std::vector<Logged> expected = {{"LM", "Test", "00000000020a000000"}};
  EXPECT_EQ(logged(), expected);
}

TEST_F(MgprTest, RibbonStatusRefusesAnotherPrintProcessor) {
  addCardPrinter();
  startServer();
  inChild([] {
    BYTE info[MGPR_RIBBON_INFO_BYTES] = {};
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetRibbonStatus)(kPrinter, info));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetRibbonStatus)(TEXT("No Such Printer"), info));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_NOT_SUPPORTED);
  });
  // The server was running, so an empty log shows that the refusal came before any request was
  // sent.
  EXPECT_TRUE(logged().empty());
}

TEST_F(MgprTest, RibbonStatusWithoutUsableAnswer) {
  // No monitor: the query times out quickly and the stored value decides.
  setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "200");
  // The upper-case name must pass as well: the error expected below is missing data, not "not
  // supported".
  addPrinter({qv::spool::dwordValue(u"QLG_EngineType", 12)}, u"VLT PRINT PROCESSOR");
  inChild([] {
    BYTE info[MGPR_RIBBON_INFO_BYTES];
    std::memset(info, 0xCD, sizeof info);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetRibbonStatus)(kPrinter, info));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_DATA_MISSING);

    // An oversized value counts as missing, and the caller's buffer keeps its 0xCD.
    BYTE tooLong[40] = {};
    putValue(side::kConfigurationStatus, side::kRibbonInfo, tooLong, sizeof tooLong);
    SetLastError(0);
    EXPECT_FALSE(MGPR_NAME(GetRibbonStatus)(kPrinter, info));
    EXPECT_EQ(GetLastError(), MGPR_ERROR_DATA_MISSING);
    EXPECT_EQ(info[0], 0xCD);

    // What the monitor left from before is returned.
    BYTE earlier[MGPR_RIBBON_INFO_BYTES] = {0, 6};
    putValue(side::kConfigurationStatus, side::kRibbonInfo, earlier, sizeof earlier);
    ASSERT_TRUE(MGPR_NAME(GetRibbonStatus)(kPrinter, info));
    EXPECT_EQ(info[1], 6);
  });
}

}  // namespace
}  // namespace mgprtest
