// The library lets out exactly the names of its version script, each in a
// wide and a narrow form.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> scriptNames() {
  std::ifstream in(QV_SOURCE_DIR "/printer/qav/VLTQAV.map");
  std::set<std::string> names;
  // Lines of the form "    name;" between "global:" and "local:".
  bool global = false;
  for (std::string text; std::getline(in, text);) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string word = text.substr(start);
    if (word == "global:")
      global = true;
    else if (word == "local:")
      global = false;
    else if (global && word.size() > 1 && word.back() == ';')
      names.insert(word.substr(0, word.size() - 1));
  }
  return names;
}

TEST(Exports, ExactlyTheScriptsNamesInBothForms) {
  const std::string lib = QV_BINARY_DIR "/lib/libVLTQAV.so";
  ASSERT_TRUE(std::filesystem::exists(lib)) << "no " << lib;
  FILE* nm = ::popen(("nm -D --defined-only '" + lib + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr) << "nm cannot be run";
  std::set<std::string> exported;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, nm)) {
    std::string text(buffer);
    const std::size_t space = text.rfind(' ');
    std::string name = text.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    const std::size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (!name.empty() && name != "VLTQAV") exported.insert(name);
  }
  ASSERT_EQ(::pclose(nm), 0) << "nm failed";

  const std::set<std::string> expected = scriptNames();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(exported, expected);
  for (const std::string& name : expected) {
    const char form = name.back();
    ASSERT_TRUE(form == 'W' || form == 'A') << name;
    std::string twin = name;
    twin.back() = form == 'W' ? 'A' : 'W';
    EXPECT_TRUE(expected.count(twin)) << name << " has no " << twin;
  }
}

}  // namespace
