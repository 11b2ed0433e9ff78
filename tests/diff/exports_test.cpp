// The library lets out exactly the wrappers, each narrow form (plain name)
// with its wide twin ending in W.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

// Pipes nm over the built library, reduces each output line to a bare symbol name, and compares
// the resulting set with six base names, each plain and with W added. An extra export fails the
// test just as a missing one does.
TEST(DiffExports, ExactlyTheWrappersInBothForms) {
  const std::string lib = QV_BINARY_DIR "/lib/libVLTDiff.so";
  ASSERT_TRUE(std::filesystem::exists(lib)) << "no " << lib;
  FILE* nm = ::popen(("nm -D --defined-only '" + lib + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr) << "nm cannot be run";
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string text(line);
    std::string name = text.substr(text.rfind(' ') + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // A versioned symbol such as QLCReadPrinter@@X is cut at its first @ to QLCReadPrinter, so
    // that it can match.
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (!name.empty() && name != "VLTDiff") exported.insert(name);
  }
  ASSERT_FALSE(::pclose(nm) != 0 && exported.empty()) << "nm failed";
  std::set<std::string> expected;
  for (const char* base : {"QLCOpenPrinter", "QLCSetInteractiveMode", "QLCStartDocPrinter", "QLCEndDocPrinter",
                           "QLCReadPrinter", "QLCGetPrinterData"}) {
    expected.insert(base);
    expected.insert(std::string(base) + "W");
  }
  EXPECT_EQ(exported, expected);
}
