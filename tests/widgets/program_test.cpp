/*
 * Checks how the program's entry turns a return value or an exception into an exit code and an
 * error line, and that a toolkit exception keeps the system's last error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/widgets/application.h"
#include "gui/widgets/program_main.h"
#include "gui/widgets/xception.h"
#include "win32/kernel32.h"

namespace {

int returnsSeven(SmartWin::Application&) { return 7; }
int throwsCode0x105(SmartWin::Application&) { throw SmartWin::xCeption("window fizzled", 0x105); }
int throwsCode0x100(SmartWin::Application&) { throw SmartWin::xCeption("window fizzled", 0x100); }
int throwsNoCode(SmartWin::Application&) { throw SmartWin::xCeption("window fizzled", 0); }
int throwsOther(SmartWin::Application&) { throw std::runtime_error("window fizzled"); }

TEST(ProcessEntry, ExitCodes) {
  // An error code comes through by its low byte: 0x105 gives 5. 0x100 would give 0 and read as
  // success, so it becomes 1, as do a missing code and foreign exceptions.
  const struct {
    const char* name;
    SmartWin::ProgramMain program;
    int code;
  } cases[] = {
      {"the program's own result", &returnsSeven, 7},
      {"the error code", &throwsCode0x105, 5},
      {"a code that would read as success", &throwsCode0x100, 1},
      {"no code", &throwsNoCode, 1},
      {"another exception", &throwsOther, 1},
  };
  static char arg0[] = "quorvelan";
  char* argv[] = {arg0, nullptr};
  for (const auto& c : cases) {
    int argc = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SmartWin::runProgram(argc, argv, c.program), c.code) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the normal return yields 7; the other four must name the program and the error on
    // stderr.
    if (c.code != 7) {
      EXPECT_NE(err.find("quorvelan: window fizzled"), std::string::npos) << c.name;
    }
  }
}

TEST(ProcessEntry, ToolkitErrorKeepsTheLastErrorCode) {
  // No code is passed to the exception, so it takes the last error at construction. Nothing that
  // could change that value may come in between.
  SetLastError(0x57);
  const SmartWin::xCeption e("Couldn't reposition windows");
  EXPECT_STREQ(e.what(), "Couldn't reposition windows");
  EXPECT_EQ(e.errorCode(), 0x57u);
}

}  // namespace
