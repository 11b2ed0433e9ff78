/*
 * Implements the Win32 module calls on top of dlopen, dlsym and dlclose. A load turns the name
 * into a path, checks that it is a regular file, then finds or creates a counted record under one
 * process-wide lock; the record's address is the HMODULE handed out. Later calls look that address
 * up in the set of live records before reading through it, so an address that is not in the set
 * fails without being dereferenced. Only absolute paths and registered names resolve, so a
 * registration has to come before the load that relies on it.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal.h"
#include "qv/kobject.h"

namespace {

using namespace qv::k32;

constexpr std::uint32_t kModuleMagic = 0x4d4f4455;  // "MODU"

struct Module {
  std::uint32_t magic = kModuleMagic;
  std::string path;
  void* dl = nullptr;  // null for a data file
  bool data = false;
  // One count per successful load, changed under Modules::lock; the record is deleted when
  // FreeLibrary brings it to zero.
  int refs = 0;
};

struct Modules {
  std::mutex lock;
  // The flag is part of the key: one path loaded both as code and as data gets two records, with
  // separate handles and counts.
  std::map<std::pair<std::string, bool>, Module*> byPath;
  // Holds the same records as byPath, keyed by address to check handles; the two must change
  // together under the lock.
  std::set<Module*> live;
  // System library names and the files of ours that stand in for them.
  std::map<std::string, std::string> systemNames{
      {"mapi32", "libqv_mapi32.so"},
  };
};

Modules& modules() {
  static Modules* m = new Modules;  // used until the very end of the process
  return *m;
}

// Registration and lookup both pass through here, so their keys agree: "MAPI32.DLL" and "mapi32"
// both give "mapi32". Only ASCII letters are folded, and a bare ".dll" keeps its text because of
// the size test.
std::string canonicalName(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0) s.resize(s.size() - 4);
  return s;
}

// Our libraries all lie next to this one.
std::string ownDirectory() {
  Dl_info info{};
  // The address of a function in this library leads dladdr to the file it was loaded from;
  // realpath then follows symlinks, so the directory is that of the real file.
  if (!dladdr(reinterpret_cast<void*>(&LoadLibraryExW), &info) || !info.dli_fname) return {};
  char buf[PATH_MAX];
  const char* full = realpath(info.dli_fname, buf);
  std::string path = full ? full : info.dli_fname;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

// The file that a library name stands for; "" when it names none of ours
// and is not an absolute path (nothing is looked up along a search path).
std::string resolve(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return {};
  std::string key = canonicalName(name);
  Modules& m = modules();
  std::string file;
  {
    // The lock covers just the lookup. It is not recursive, and load takes it again after this
    // function returns.
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.systemNames.find(key);
    if (it == m.systemNames.end()) return {};
    file = it->second;
  }
  std::string dir = ownDirectory();
  if (dir.empty()) return {};
  return dir + "/" + file;
}

HMODULE load(const std::string& utf8Name, DWORD flags) {
  if (utf8Name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = resolve(utf8Name);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Any one of these flags selects a record without a dlopen handle, so no code of the file runs
  // and GetProcAddress finds nothing in it.
  const bool data = (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE | DONT_RESOLVE_DLL_REFERENCES)) != 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }

  Modules& m = modules();
  // Held from the lookup to the insertion, so two threads loading the same file cannot create two
  // records for one key.
  std::lock_guard<std::mutex> g(m.lock);
  auto key = std::make_pair(path, data);
  if (auto it = m.byPath.find(key); it != m.byPath.end()) {
    ++it->second->refs;
    return reinterpret_cast<HMODULE>(it->second);
  }
  void* dl = nullptr;
  if (data) {
    if (::access(path.c_str(), R_OK) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  } else {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
  }
  auto* mod = new Module;
  mod->path = path;
  mod->dl = dl;
  mod->data = data;
  mod->refs = 1;
  m.byPath[key] = mod;
  m.live.insert(mod);
  return reinterpret_cast<HMODULE>(mod);
}

// Bytes are read as Latin-1, so 0xE9 in the name becomes the two UTF-8 bytes C3 A9 in the path.
std::string narrowToUtf8(LPCSTR s) { return utf16ToUtf8(latin1ToUtf16(view(s))); }

// Size rule of the module-name calls: on truncation the buffer holds what
// fits with its terminator, the result is the buffer size.
template <typename Ch>
DWORD copyName(const std::basic_string<Ch>& name, Ch* buf, DWORD size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A name of 10 characters needs a size of 11. With a size of 10, 9 characters and the terminator
  // are written and 10 is returned; on success the result leaves the terminator out.
  if (name.size() + 1 > size) {
    std::memcpy(buf, name.data(), (size - 1) * sizeof(Ch));
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buf, name.c_str(), (name.size() + 1) * sizeof(Ch));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

bool modulePath(HMODULE h, std::string& path) {
  if (!h) {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the path is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    path.assign(buf, static_cast<size_t>(n));
    return true;
  }
  Modules& m = modules();
  std::lock_guard<std::mutex> g(m.lock);
  auto* mod = reinterpret_cast<Module*>(h);
  if (!m.live.count(mod)) return false;
  path = mod->path;
  return true;
}

}  // namespace

namespace qv::kobj {

// Null gives an empty string here, whereas modulePath takes it to mean the running executable.
std::string moduleFilePath(HMODULE module) {
  if (!module) return {};
  std::string path;
  return modulePath(module, path) ? path : std::string();
}

void registerSystemLibrary(std::string_view name, std::string_view fileName) {
  Modules& m = modules();
  std::lock_guard<std::mutex> g(m.lock);
  // A second registration of the same name replaces the first; modules already loaded keep their
  // path.
  m.systemNames[canonicalName(name)] = std::string(fileName);
}

}  // namespace qv::kobj

extern "C" {

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName || hFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(narrowToUtf8(lpLibFileName), dwFlags);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName || hFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(utf16ToUtf8(lpLibFileName), dwFlags);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  Modules& m = modules();
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> g(m.lock);
    auto* mod = reinterpret_cast<Module*>(hModule);
    if (!hModule || !m.live.count(mod)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    dl = mod->dl;
  }
  // Ordinals and data files have no entries here.
  if (!dl || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(dl, lpProcName);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  Modules& m = modules();
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> g(m.lock);
    auto* mod = reinterpret_cast<Module*>(hLibModule);
    if (!hLibModule || !m.live.count(mod)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--mod->refs > 0) return TRUE;
    dl = mod->dl;
    m.byPath.erase(std::make_pair(mod->path, mod->data));
    m.live.erase(mod);
    mod->magic = 0;
    delete mod;
  }
  // Runs after the lock is released, because finalizers in the library may call back into these
  // functions and would block on the mutex.
  if (dl) dlclose(dl);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!modulePath(hModule, path)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::u16string wide = utf8ToUtf16(path);
  std::string narrow;
  // Works per UTF-16 unit, so a character outside the BMP becomes two question marks. The buffer
  // size is then measured against this narrowed text.
  for (char16_t c : wide) narrow += c <= 0xFF ? static_cast<char>(c) : '?';
  return copyName(narrow, lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!modulePath(hModule, path)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return copyName(utf8ToUtf16(path), lpFilename, nSize);
}

}  // extern "C"
