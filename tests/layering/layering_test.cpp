// Keeps the layering of the README: engine -> platform; gui -> platform
// (and the engine's byte library); app -> gui and engine; printer ->
// platform, each also through what those use. Inside the layers a library
// includes only its own headers and the public headers of what it links,
// and a platform folder uses only those before it; every source is on the
// list of a target. Reads every source's #include lines and every target's
// links, public include folders and sources.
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

// The name in a line `#include "name"` or `#include <name>`, if the line is
// one, and whether it is quoted.
std::optional<std::pair<std::string, bool>> includeLine(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return std::nullopt;
  const bool quoted = line[at] == '"';
  const std::size_t end = line.find(quoted ? '"' : '>', at + 1);
  if (end == std::string::npos) return std::nullopt;
  return std::make_pair(line.substr(at + 1, end - at - 1), quoted);
}

// The name in a line `#include "name"`, if the line is one.
std::optional<std::string> quotedInclude(const std::string& line) {
  const auto include = includeLine(line);
  if (!include || !include->second) return std::nullopt;
  return include->first;
}

// Every C and C++ file of the layers.
std::vector<fs::path> layerSources() {
  std::vector<fs::path> files;
  for (const std::string& layer : kLayers) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / layer)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c")) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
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
  std::vector<fs::path> publicRoots;  // folders of its public headers
  std::vector<fs::path> sources;
};

std::map<std::string, Target> readLinkGraph() {
  std::map<std::string, Target> graph;
  std::ifstream in(QV_LINK_GRAPH);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, dir, links, roots, sources;
    std::getline(fields, name, '\t');
    std::getline(fields, dir, '\t');
    std::getline(fields, links, '\t');
    std::getline(fields, roots, '\t');
    std::getline(fields, sources);
    Target t{dir, {}, {}, {}};
    std::istringstream rootWords(roots);
    for (std::string root; rootWords >> root;) t.publicRoots.push_back(root);
    std::istringstream sourceWords(sources);
    for (std::string source; sourceWords >> source;) {
      if (source.rfind("$<", 0) != 0) t.sources.push_back((fs::path(dir) / source).lexically_normal());
    }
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

// The platform's folders in the order they are added; each may use only
// those before it.
std::vector<fs::path> readPlatformOrder() {
  std::vector<fs::path> order;
  std::ifstream in(QV_PLATFORM_ORDER);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) order.push_back(fs::path(line).lexically_normal());
  }
  return order;
}

std::string shown(const fs::path& path) { return path.lexically_relative(kRoot).string(); }

// The libraries by folder (a folder may build more than one target, as the
// wide and narrow builds of one source), with what each may include.
class Libraries {
 public:
  Libraries(std::map<std::string, Target> graph, std::vector<fs::path> platformOrder)
      : graph_(std::move(graph)), platformOrder_(std::move(platformOrder)) {
    for (const auto& [name, target] : graph_) {
      const fs::path folder = fs::path(target.dir).lexically_normal();
      targets_[folder].push_back(name);
      for (const fs::path& root : target.publicRoots) {
        if (!fs::is_directory(root)) continue;
        roots_.emplace_back(root, folder);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
          if (fs::is_regular_file(entry.path())) publishers_[fs::canonical(entry.path())] = folder;
        }
      }
    }
  }

  // The library folder that holds a file: the deepest folder of a target
  // above it.
  std::optional<fs::path> ownerOf(const fs::path& file) const {
    std::optional<fs::path> owner;
    for (const auto& [folder, names] : targets_) {
      const fs::path relative = file.lexically_normal().lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") continue;
      if (!owner || folder.string().size() > owner->string().size()) owner = folder;
    }
    return owner;
  }

  // Folders whose public headers a folder's code may include: its own and
  // those of everything its targets link, and what those link in turn.
  std::set<fs::path> reachable(const fs::path& folder) const {
    std::set<fs::path> folders{folder};
    std::vector<std::string> pending;
    if (auto it = targets_.find(folder); it != targets_.end()) pending = it->second;
    std::set<std::string> seen(pending.begin(), pending.end());
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      for (const std::string& link : graph_.at(name).links) {
        const auto linked = graph_.find(link);
        if (linked == graph_.end() || !seen.insert(link).second) continue;
        folders.insert(fs::path(linked->second.dir).lexically_normal());
        pending.push_back(link);
      }
    }
    return folders;
  }

  // What is wrong with `#include <name>` (or "name") in a file, or nothing.
  // The include is looked up as the compiler would, beside the file, in its
  // library's own folder and in every library's public folders, and last
  // from the top of the tree, the way no target may reach it.
  std::optional<std::string> includeProblem(const fs::path& file, const std::string& name) const {
    const auto owner = ownerOf(file);
    if (!owner) return std::nullopt;
    const std::set<fs::path> mayInclude = reachable(*owner);
    std::optional<fs::path> found;
    for (const fs::path& candidate : {file.parent_path() / name, *owner / name}) {
      if (!found && fs::is_regular_file(candidate)) found = candidate;
    }
    // Of the public folders, one the file's library may include comes first.
    for (const auto& [root, folder] : roots_) {
      if (found) break;
      if (mayInclude.count(folder) && fs::is_regular_file(root / name)) found = root / name;
    }
    for (const auto& [root, folder] : roots_) {
      if (!found && fs::is_regular_file(root / name)) found = root / name;
    }
    if (!found && fs::is_regular_file(kRoot / name)) found = kRoot / name;
    if (!found) return std::nullopt;  // not one of ours
    const fs::path header = fs::canonical(*found);
    const auto library = ownerOf(header);
    if (!library || *library == *owner) return std::nullopt;
    const std::string where = shown(file) + " includes " + name;
    const auto publisher = publishers_.find(header);
    if (publisher == publishers_.end()) return where + ", a private header of " + shown(*library);
    if (auto order = platformOrderProblem(*owner, publisher->second)) return where + " " + *order;
    if (!mayInclude.count(publisher->second)) {
      return where + ", a header of " + shown(publisher->second) + ", which it does not link";
    }
    return std::nullopt;
  }

  // "platform/b comes after platform/a" when a platform folder uses one
  // that is not before it.
  std::optional<std::string> platformOrderProblem(const fs::path& from, const fs::path& to) const {
    const auto at = [&](const fs::path& folder) {
      return std::find(platformOrder_.begin(), platformOrder_.end(), folder);
    };
    if (from == to || at(from) == platformOrder_.end() || at(to) == platformOrder_.end() || at(to) < at(from)) {
      return std::nullopt;
    }
    return "(" + shown(to) + " comes after " + shown(from) + " in platform/CMakeLists.txt)";
  }

  // Every C and C++ source under the given folders that lies in a folder
  // of targets and is built by none of them: a file left off its list.
  std::vector<std::string> unlistedSources(const std::vector<fs::path>& folders) const {
    std::set<fs::path> listed;
    for (const auto& [name, target] : graph_) listed.insert(target.sources.begin(), target.sources.end());
    std::vector<std::string> found;
    for (const fs::path& folder : folders) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".c")) continue;
        const fs::path source = entry.path().lexically_normal();
        if (ownerOf(source) && !listed.count(source)) found.push_back(shown(source));
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // "target links other (...)" for every link of a platform library to one
  // that is not before it.
  std::vector<std::string> platformLinkProblems() const {
    std::vector<std::string> found;
    for (const auto& [name, target] : graph_) {
      for (const std::string& link : target.links) {
        const auto linked = graph_.find(link);
        if (linked == graph_.end()) continue;
        const auto problem = platformOrderProblem(fs::path(target.dir).lexically_normal(),
                                                  fs::path(linked->second.dir).lexically_normal());
        if (problem) found.push_back(name + " links " + link + " " + *problem);
      }
    }
    return found;
  }

 private:
  std::map<std::string, Target> graph_;
  std::vector<fs::path> platformOrder_;
  std::map<fs::path, std::vector<std::string>> targets_;  // folder -> its targets
  std::vector<std::pair<fs::path, fs::path>> roots_;      // public folder, its library
  std::map<fs::path, fs::path> publishers_;               // public header -> its library
};

// Every include in the layers that reaches a private header of another
// library, a header of a library not linked, or a later platform folder.
std::vector<std::string> includeProblems(const Libraries& libraries) {
  std::vector<std::string> found;
  for (const fs::path& file : layerSources()) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const auto include = includeLine(line);
      if (!include) continue;
      if (auto problem = libraries.includeProblem(file, include->first)) found.push_back(*problem);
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

TEST(Layering, IncludeLinesOfBothForms) {
  using Include = std::optional<std::pair<std::string, bool>>;
  EXPECT_EQ(includeLine("#include <win32/kernel32.h>"), Include({"win32/kernel32.h", false}));
  EXPECT_EQ(includeLine("#include \"internal.h\""), Include({"internal.h", true}));
  EXPECT_EQ(includeLine("# include <vector>  // why"), Include({"vector", false}));
  EXPECT_EQ(includeLine("#include <vector"), std::nullopt);
  EXPECT_EQ(includeLine("#if 0"), std::nullopt);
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
  crossed["qv_printer_probe"] = {(kRoot / "printer/probe").string(), {}, {}, {}};
  EXPECT_EQ(crossingLinks(crossed),
            std::vector<std::string>{"qv_bytes links qv_printer_probe (engine may not use printer)"});
  const std::vector<std::string> found = crossingLinks(graph);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// A table of includes and what the checker says of each: it must see every
// kind of crossing, or the test of the whole tree below proves nothing.
TEST(Layering, TheIncludeCheckerSeesEachKindOfCrossing) {
  const Libraries libraries(readLinkGraph(), readPlatformOrder());
  struct Case {
    const char* file;
    const char* include;
    const char* problem;  // "" for none
  };
  const Case cases[] = {
      {"platform/crypt32/der.cpp", "qv/registry.h", ""},
      {"platform/crypt32/der.cpp", "cert_internal.h", ""},
      {"platform/crypt32/der.cpp", "vector", ""},
      {"engine/card/chuid.cpp", "ber_element.h", ""},
      {"engine/card/chuid.cpp", "engine/asn1/tlv.h", ""},
      {"app/vekt.cpp", "engine/crypto/certificate.h", ""},
      {"platform/crypt32/der.cpp", "../advapi32/internal.h",
       "platform/crypt32/der.cpp includes ../advapi32/internal.h, a private header of platform/advapi32"},
      {"engine/asn1/tlv.cpp", "engine/card/ber_element.h",
       "engine/asn1/tlv.cpp includes engine/card/ber_element.h, a private header of engine/card"},
      {"engine/card/chuid.cpp", "platform/objserver/server.h",
       "engine/card/chuid.cpp includes platform/objserver/server.h, a private header of platform/objserver"},
      {"engine/asn1/tlv.cpp", "engine/crypto/certificate.h",
       "engine/asn1/tlv.cpp includes engine/crypto/certificate.h, a header of engine/crypto, which it does not link"},
      {"platform/kernel32/strings.cpp", "qv/registry.h",
       "platform/kernel32/strings.cpp includes qv/registry.h (platform/advapi32 comes after platform/kernel32 in "
       "platform/CMakeLists.txt)"},
      {"platform/advapi32/include/win32/wincrypt.h", "win32/crypt32.h",
       "platform/advapi32/include/win32/wincrypt.h includes win32/crypt32.h (platform/crypt32 comes after "
       "platform/advapi32 in platform/CMakeLists.txt)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(libraries.includeProblem(kRoot / c.file, c.include).value_or(""), c.problem)
        << c.file << " includes " << c.include;
  }
}

TEST(Layering, NoIncludeReachesAPrivateHeaderOrALibraryNotLinked) {
  const Libraries libraries(readLinkGraph(), readPlatformOrder());
  const std::vector<std::string> found = includeProblems(libraries);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(Layering, APlatformLibraryLinksOnlyThoseBeforeIt) {
  const std::vector<fs::path> order = readPlatformOrder();
  ASSERT_GE(order.size(), 2u) << "platform order missing: " << QV_PLATFORM_ORDER;
  std::map<std::string, Target> graph = readLinkGraph();
  EXPECT_TRUE(Libraries(graph, order).platformLinkProblems().empty())
      << joined(Libraries(graph, order).platformLinkProblems());
  // The checker sees a link that runs back up.
  graph["qv_kernel32"].links.push_back("qv_advapi32");
  EXPECT_EQ(Libraries(graph, order).platformLinkProblems(),
            std::vector<std::string>{"qv_kernel32 links qv_advapi32 (platform/advapi32 comes after platform/kernel32 "
                                     "in platform/CMakeLists.txt)"});
}

// Sources are listed, not gathered by pattern, so a new file must be added
// to its folder's list or it is not built (nor tested).
TEST(Layering, EverySourceIsListed) {
  std::map<std::string, Target> graph = readLinkGraph();
  std::vector<fs::path> folders{kRoot / "tests", kRoot / "bench"};
  for (const std::string& layer : kLayers) folders.push_back(kRoot / layer);
  EXPECT_EQ(Libraries(graph, {}).unlistedSources(folders), std::vector<std::string>{});
  // The check sees a file that is on no list.
  graph["qv_bio"].sources.clear();
  EXPECT_EQ(Libraries(graph, {}).unlistedSources({kRoot / "engine/bio"}),
            (std::vector<std::string>{"engine/bio/efts.cpp", "engine/bio/incits378.cpp", "engine/bio/incits385.cpp"}));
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
