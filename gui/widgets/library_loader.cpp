/*
 * Keeps one process-wide table of loaded libraries, guarded by a mutex. The first loader of a name
 * loads the module, later ones raise its count and share the handle, and the last destructor frees
 * it. Names are compared exactly, so two spellings of one library are counted apart.
 */
#include "gui/widgets/library_loader.h"

#include <map>
#include <mutex>

#include "gui/widgets/xception.h"
#include "win32/kernel32.h"

namespace SmartWin {

namespace {

struct LoadedLibrary {
  HMODULE module = nullptr;
  int users = 0;
};

struct LoadedLibraries {
  std::mutex lock;
  std::map<std::string, LoadedLibrary> byName;
};

LoadedLibraries& loadedLibraries() {
  static LoadedLibraries* libraries = new LoadedLibraries;  // still used by loaders freed at exit
  return *libraries;
}

}  // namespace

LibraryLoader::LibraryLoader(const std::string& name) : itsName(name) {
  LoadedLibraries& all = loadedLibraries();
  std::lock_guard<std::mutex> guard(all.lock);
  LoadedLibrary& entry = all.byName[name];
  if (entry.users == 0) {
    HMODULE module = LoadLibraryA(name.c_str());
    if (!module) {
      // byName[name] has just inserted an empty entry; removing it keeps the rule that an entry
      // has a loaded module and at least one user.
      all.byName.erase(name);
      throw xCeption("Error while trying to load library or dll!");
    }
    entry.module = module;
  }
  ++entry.users;
  itsModule = entry.module;
}

LibraryLoader::~LibraryLoader() {
  LoadedLibraries& all = loadedLibraries();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.byName.find(itsName);
  if (it == all.byName.end()) return;
  if (--it->second.users == 0) {
    FreeLibrary(it->second.module);
    all.byName.erase(it);
  }
}

int LibraryLoader::users(const std::string& name) {
  LoadedLibraries& all = loadedLibraries();
  std::lock_guard<std::mutex> guard(all.lock);
  auto it = all.byName.find(name);
  return it == all.byName.end() ? 0 : it->second.users;
}

}  // namespace SmartWin
