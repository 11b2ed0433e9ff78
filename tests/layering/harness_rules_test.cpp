// The tests fork and start threads only in ways that can't hang or abort a
// run: every fork goes through tests/support (which refuses to fork a child
// that runs on while another thread runs), and every thread a test starts
// is a std::jthread, joined however the test ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = QV_SOURCE_DIR;

// What a line breaks of the rules; "" when nothing. Comments don't count.
std::string breachOf(std::string line, bool inSupport) {
  if (const auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
  static const std::regex fork(R"((^|[^\w.>])(::)?v?fork\s*\()");
  static const std::regex thread(R"(std::thread\b(?!::))");
  if (!inSupport && std::regex_search(line, fork)) return "forks past tests/support";
  if (std::regex_search(line, thread)) return "starts a std::thread, which an early return leaves unjoined";
  return "";
}

TEST(HarnessRules, TheCheckerSeesEachBreach) {
  struct Case {
    const char* line;
    bool inSupport;
    bool breach;
  };
  const Case cases[] = {
      {"  const pid_t pid = ::fork();", false, true},
      {"  pid_t pid = fork();", false, true},
      {"    if (vfork() == 0) {", false, true},
      {"  const pid_t pid = ::fork();", true, false},
      {"  const pid_t pid = qvtest::forkChild();", false, false},
      {"  return fork_child([] { return 0; });", false, false},
      {"  // a child forked with fork() here", false, false},
      {"  std::thread t([&] { work(); });", false, true},
      {"  std::vector<std::thread> threads;", true, true},
      {"  std::jthread t([&] { work(); });", false, false},
      {"  const unsigned n = std::thread::hardware_concurrency();", false, false},
      {"  std::this_thread::sleep_for(1ms);", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(!breachOf(c.line, c.inSupport).empty(), c.breach) << c.line;
}

TEST(HarnessRules, NoTestForksOrStartsThreadsPastTheHarness) {
  std::vector<std::string> breaches;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "tests")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const fs::path relative = entry.path().lexically_relative(kRoot);
    // This file names what it looks for.
    if (entry.path().filename() == "harness_rules_test.cpp") continue;
    const bool inSupport = *std::next(relative.begin()) == "support";
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      if (const std::string why = breachOf(line, inSupport); !why.empty())
        breaches.push_back(relative.string() + ":" + std::to_string(n) + ": " + why);
  }
  std::ostringstream all;
  for (const std::string& b : breaches) all << b << "\n";
  EXPECT_TRUE(breaches.empty()) << all.str();
}

}  // namespace
