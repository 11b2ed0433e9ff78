// Keeps the layering of the README: engine -> platform; gui -> platform
// (and the engine's byte library); app -> gui and engine; printer ->
// platform, each also through what those use. Reads every source's
// #include "..." lines and every target's links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = QV_SOURCE_DIR;
const std::vector<std::string> kLayers = {"platform", "engine", "gui", "app", "printer"};

// The layer a path inside the repository belongs to, if any.
std::optional<std::string> layerOf(const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(kRoot);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  const std::string top = relative.begin()->string();
  if (std::find(kLayers.begin(), kLayers.end(), top) == kLayers.end()) return std::nullopt;
  return top;
}

// What each layer may use, including what those layers use in turn.
bool mayUse(const std::string& from, const std::string& to) {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"platform", {"platform"}},           {"engine", {"engine", "platform"}},
      {"gui", {"gui", "platform"}},         {"app", {"app", "gui", "engine", "platform"}},
      {"printer", {"printer", "platform"}},
  };
  const auto row = kAllowed.find(from);
  return row != kAllowed.end() && row->second.count(to) != 0;
}

// The one piece of a layer another may use besides the rule: the input
// dialog's byte fields read and write hex text with the engine's byte
// library, which links nothing but the header-only reader.
bool isException(const std::string& from, const std::string& what) {
  return from == "gui" && (what == "qv_bytes" || what == "engine/bytes/bytes.h" || what == "engine/bytes/reader.h");
}

// Folders a quoted include is looked up in after the including file's own:
// the top of the tree and every include/ folder of the layers.
std::vector<fs::path> includeRoots() {
  std::vector<fs::path> roots{kRoot};
  for (const std::string& layer : kLayers) {
    for (auto it = fs::recursive_directory_iterator(kRoot / layer); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "include") roots.push_back(it->path());
    }
  }
  return roots;
}

// Layers the include can resolve to (more than one when the same relative
// name exists in several places).
std::set<std::string> includedLayers(const fs::path& from, const std::string& name,
                                     const std::vector<fs::path>& roots) {
  std::set<std::string> layers;
  std::vector<fs::path> candidates{from.parent_path() / name};
  for (const fs::path& root : roots) candidates.push_back(root / name);
  for (const fs::path& candidate : candidates) {
    if (!fs::exists(candidate)) continue;
    if (auto layer = layerOf(candidate)) layers.insert(*layer);
  }
  return layers;
}

// The name in a line `#include "name"`, if the line is one.
std::optional<std::string> quotedInclude(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || line[at] != '"') return std::nullopt;
  const std::size_t end = line.find('"', at + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(at + 1, end - at - 1);
}

// "file: #include "name" (from may not use to)" for every crossing include.
std::vector<std::string> crossingIncludes() {
  const std::vector<fs::path> roots = includeRoots();
  std::vector<std::string> found;
  for (const std::string& layer : kLayers) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / layer)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        const std::optional<std::string> name = quotedInclude(line);
        if (!name) continue;
        const std::set<std::string> targets = includedLayers(entry.path(), *name, roots);
        const bool allowed =
            targets.empty() || isException(layer, *name) ||
            std::any_of(targets.begin(), targets.end(), [&](const std::string& to) { return mayUse(layer, to); });
        if (!allowed) {
          found.push_back(entry.path().lexically_relative(kRoot).string() + ": #include \"" + *name + "\" (" + layer +
                          " may not use " + *targets.begin() + ")");
        }
      }
    }
  }
  return found;
}

struct Target {
  std::string dir;
  std::vector<std::string> links;
};

std::map<std::string, Target> readLinkGraph() {
  std::map<std::string, Target> graph;
  std::ifstream in(QV_LINK_GRAPH);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, dir, links;
    std::getline(fields, name, '\t');
    std::getline(fields, dir, '\t');
    std::getline(fields, links);
    Target t{dir, {}};
    std::istringstream words(links);
    for (std::string word; words >> word;) {
      // A static library's private links are written $<LINK_ONLY:name>.
      const std::string prefix = "$<LINK_ONLY:";
      if (word.rfind(prefix, 0) == 0 && word.back() == '>')
        word = word.substr(prefix.size(), word.size() - prefix.size() - 1);
      t.links.push_back(word);
    }
    graph[name] = t;
  }
  return graph;
}

std::vector<std::string> crossingLinks(const std::map<std::string, Target>& graph) {
  std::vector<std::string> found;
  for (const auto& [name, target] : graph) {
    const auto from = layerOf(target.dir);
    if (!from) continue;
    for (const std::string& link : target.links) {
      const auto linked = graph.find(link);
      if (linked == graph.end()) continue;  // not one of ours
      const auto to = layerOf(linked->second.dir);
      if (to && !mayUse(*from, *to) && !isException(*from, link)) {
        found.push_back(name + " links " + link + " (" + *from + " may not use " + *to + ")");
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What the table must hold whatever its rows say: a layer that may use
// another may use all that one uses in turn, no two layers use each other,
// and every layer stands on the platform.
TEST(Layering, TheRuleIsAnOrderOnThePlatform) {
  for (const std::string& a : kLayers) {
    EXPECT_TRUE(mayUse(a, a)) << a;
    EXPECT_TRUE(mayUse(a, "platform")) << a;
    for (const std::string& b : kLayers) {
      EXPECT_FALSE(a != b && mayUse(a, b) && mayUse(b, a)) << a << " and " << b << " use each other";
      for (const std::string& c : kLayers) {
        EXPECT_FALSE(mayUse(a, b) && mayUse(b, c) && !mayUse(a, c)) << a << " -> " << b << " -> " << c;
      }
    }
  }
}

TEST(Layering, TheGuiMayUseTheByteLibraryAndNothingElseOfTheEngine) {
  EXPECT_TRUE(isException("gui", "engine/bytes/bytes.h"));
  EXPECT_TRUE(isException("gui", "qv_bytes"));
  EXPECT_FALSE(isException("gui", "engine/mail/mail.h"));
  EXPECT_FALSE(isException("gui", "qv_asn1"));
  EXPECT_FALSE(isException("printer", "qv_bytes"));
}

TEST(Layering, QuotedIncludeLines) {
  EXPECT_EQ(quotedInclude("#include \"engine/bytes/bytes.h\""), "engine/bytes/bytes.h");
  EXPECT_EQ(quotedInclude("  #  include \"a.h\"  // why"), "a.h");
  EXPECT_EQ(quotedInclude("#include <vector>"), std::nullopt);
  EXPECT_EQ(quotedInclude("// #include \"a.h\""), std::nullopt);
  EXPECT_EQ(quotedInclude("#define X \"a.h\""), std::nullopt);
}

TEST(Layering, AnIncludeIntoAHigherLayerIsFound) {
  const std::vector<fs::path> roots = includeRoots();
  EXPECT_EQ(includedLayers(kRoot / "engine/asn1/tlv.cpp", "gui/widgets/widget.h", roots), std::set<std::string>{"gui"});
  EXPECT_EQ(includedLayers(kRoot / "engine/asn1/tlv.cpp", "win32/kernel32.h", roots),
            std::set<std::string>{"platform"});
  EXPECT_EQ(includedLayers(kRoot / "engine/asn1/tlv.cpp", "tlv.h", roots), std::set<std::string>{"engine"});
}

TEST(Layering, NoIncludeCrossesTheLayers) {
  const std::vector<std::string> found = crossingIncludes();
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(Layering, NoLinkCrossesTheLayers) {
  const std::map<std::string, Target> graph = readLinkGraph();
  ASSERT_TRUE(graph.count("qv_bytes")) << "link graph missing or incomplete: " << QV_LINK_GRAPH;
  ASSERT_TRUE(graph.count("qv_kernel32"));
  // The checker sees a crossing when there is one.
  std::map<std::string, Target> crossed = graph;
  crossed["qv_bytes"].links.push_back("qv_printer_probe");
  crossed["qv_printer_probe"] = {(kRoot / "printer/probe").string(), {}};
  EXPECT_EQ(crossingLinks(crossed),
            std::vector<std::string>{"qv_bytes links qv_printer_probe (engine may not use printer)"});
  const std::vector<std::string> found = crossingLinks(graph);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// The card objects check signatures, so they alone of the decoders use the
// crypto layer and through it the platform.
TEST(Layering, TheDecodersAndTheByteLibraryLinkNoPlatformLibrary) {
  const std::map<std::string, Target> graph = readLinkGraph();
  for (const char* name : {"qv_bytes", "qv_asn1", "qv_bio"}) {
    ASSERT_TRUE(graph.count(name)) << name;
    for (const std::string& link : graph.at(name).links) {
      const auto linked = graph.find(link);
      // The header-only reader is the one platform piece they build on.
      if (linked == graph.end() || link == "qv_reader") continue;
      EXPECT_NE(layerOf(linked->second.dir), std::optional<std::string>("platform")) << name << " links " << link;
    }
  }
}

}  // namespace
