// Each build lets out exactly its exports: the shared names, and the twelve
// wide-string names ending in W (wide build) or A (narrow build).
#include <cstdio>
#include <set>
#include <string>

#include "msgproc/mgpr_fixture.h"

namespace {

// The names the library should let out are built as a set and compared with what nm finds in the
// built file. As the sets must be equal, an extra export fails the test just as a missing one
// does.
TEST(Exports, ExactlyTheLibrarysNames) {
#ifdef UNICODE
  const char suffix = 'W';
#else
  const char suffix = 'A';
#endif
  std::set<std::string> expected = {"IsCoverOpen",
                                    "GetCleaningCardFrequency",
                                    "IsLanguageMonitorLoaded",
                                    "GetCardCounts",
                                    "OpenWinPrinter",
                                    "CloseWinPrinter",
                                    "LoadLanguageMonitor",
                                    "ResumePrintProcessor",
                                    "PausePrintProcessor",
                                    "OpenWebsite",
                                    "SendPrinterRequest",
                                    "SendPrinterTextRequest",
                                    "ClearPrintProcessorError",
                                    "ClearLanguageMonitorError",
                                    "ResumeJobs",
                                    "RestartPrinter",
                                    "SendAbortCommand",
                                    "SendAbortAllJobsCommand",
                                    "RemovePrinterInformationMsg",
                                    "AbortAllJobs",
                                    "AbortBadJobs",
                                    "AbortNoEjectJob",
                                    "AbortInternalPrinterJobs",
                                    "CancelJobs",
                                    "ClearPrinterWarning",
                                    "CancelCleanPrinter"};
  // The suffix follows the build: GetPrinterJobs is expected as GetPrinterJobsW in the wide build
  // and as GetPrinterJobsA in the narrow one.
  for (const char* base : {"GetPrinterPollingState", "SetPrinterPollingState", "GetPrinterJobs", "GetDriverHelpName",
                           "DisplayErrors", "ClearErrors", "GetPrinterErrors", "SendCommand", "CleanPrinter",
                           "CleanLaminator", "GetRibbonStatus", "GetRibbonTypeFromHifStatus"})
    expected.insert(std::string(base) + suffix);

  const std::string library = std::string(QV_BINARY_DIR) + "/lib/lib" + QV_MGPR_LIBRARY + ".so";
  // -D lists the dynamic symbols, and --defined-only leaves out those the library merely imports.
  // The quotes keep a path with spaces in one piece.
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto space = text.rfind(' ');
    // nm puts the name last, after address and type, so the text after the last space is taken.
    // Without a space rfind gives npos, and npos + 1 wraps to 0, which keeps the whole line.
    std::string name = text.substr(space + 1);
    // A versioned symbol is printed as name@@version; only the part before the first @ is
    // compared.
    const auto at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("VLTMGPR", 0) == 0) continue;  // the version node itself
    found.insert(name);
  }
  // Checked before the sets, so that a missing nm or library is reported as a failed command and
  // not as a long list of missing exports.
  ASSERT_EQ(::pclose(pipe), 0) << command;
  EXPECT_EQ(found, expected);
}

}  // namespace
