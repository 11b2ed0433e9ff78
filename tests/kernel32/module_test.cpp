/*
 * Tests the loading, naming and freeing of modules through the kernel32 calls. Known system names
 * must lead to the project's own libraries whatever the current directory holds, while absolute
 * paths are opened as given, either as real libraries or as plain data files. The tests compare
 * the path reported for a handle with the expected file, then check the failure codes. Those codes
 * live in the last-error value, so it must be read right after the call under test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qv/kobject.h"
#include "support/scratch_dir.h"
#include "win32/kernel32.h"

namespace fs = std::filesystem;

namespace {

// The returned count sets the string's length, so a failed call that returns 0 gives an empty
// string.
std::string moduleName(HMODULE h) {
  char buf[4096];
  DWORD n = GetModuleFileNameA(h, buf, sizeof buf);
  return std::string(buf, n);
}

TEST(Loader, SystemNamesResolveToOurLibrariesByAbsolutePath) {
  const std::string expected = fs::canonical(fs::path(QV_BINARY_DIR) / "lib" / "libqv_mapi32.so").string();
  for (const char* name : {"mapi32", "MAPI32.DLL", "mapi32.dll", "Mapi32"}) {
    HMODULE h = LoadLibraryA(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(moduleName(h), expected) << name;
    EXPECT_NE(GetProcAddress(h, "MAPISendMail"), nullptr);
    // Cleared first, so the code checked below can only come from the failed lookup and not from
    // an earlier call.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(h));
  }
  HMODULE w = LoadLibraryW(u"mapi32.dll");
  ASSERT_NE(w, nullptr);
  WCHAR wide[4096];
  DWORD n = GetModuleFileNameW(w, wide, 4096);
  // Counts UTF-16 units against the bytes of the narrow path, which agree only while the path is
  // plain ASCII.
  EXPECT_EQ(n, expected.size());
  EXPECT_TRUE(FreeLibrary(w));
}

TEST(Loader, NoSearchPathEvenWithLookalikesInTheCurrentDirectory) {
  const qvtest::ScratchDir scratch("qv-load-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const fs::path& dir = scratch.path();
  for (const char* f : {"mapi32", "mapi32.dll", "libqv_mapi32.so", "evil.dll", "evil"})
    std::ofstream(dir / f) << "planted";
  const qvtest::CurrentDirectory inDir(dir);
  ASSERT_TRUE(inDir.ok()) << inDir.error();

  for (const char* name : {"evil.dll", "evil", "./mapi32.dll", "libqv_mapi32.so", "./libqv_mapi32.so", "sub/mapi32",
                           "..\\mapi32", "riched20.dll", ""}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    // Only the empty name has a zero first character, so it alone expects ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(*name ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER)) << name;
  }
  HMODULE ours = LoadLibraryA("mapi32");
  ASSERT_NE(ours, nullptr);
  // Searching back from position 0 can match only at the start, so npos means the path does not
  // begin with the scratch directory.
  EXPECT_EQ(moduleName(ours).rfind(dir.string(), 0), std::string::npos);
  FreeLibrary(ours);

  // An absolute path is taken as it stands, and must be a real library.
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA((dir / "evil.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(LoadLibraryA((dir / "missing.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA(dir.c_str()), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(LoadLibraryExA("mapi32", reinterpret_cast<HANDLE>(1), 0), nullptr);  // no file handles here
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Loader, LaterLayersAddNames) {
  qv::kobj::registerSystemLibrary("TestMail.DLL", "libqv_mapi32.so");
  HMODULE h = LoadLibraryA("testmail");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "MAPISendMail"), nullptr);
  FreeLibrary(h);
}

TEST(Loader, DataFilesCarryTheirPathAndExportNothing) {
  fs::path file = fs::temp_directory_path() / ("qv-data-" + std::to_string(::getpid()) + ".dll");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(file) << "message data";
  HMODULE a = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(a, nullptr);
  HMODULE b = LoadLibraryExW(reinterpret_cast<LPCWSTR>(std::u16string(file.u16string()).c_str()), nullptr,
                             DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_EQ(a, b);  // one module, counted twice
  EXPECT_EQ(qv::kobj::moduleFilePath(a), file.string());
  EXPECT_EQ(moduleName(a), file.string());
  EXPECT_EQ(GetProcAddress(a, "anything"), nullptr);
  EXPECT_TRUE(FreeLibrary(a));
  // Two loads need two frees: after the first the path is still known, after the second it is
  // empty, and a third free fails.
  EXPECT_EQ(qv::kobj::moduleFilePath(a), file.string());
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(qv::kobj::moduleFilePath(a), "");
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  fs::remove(file);
}

TEST(ModuleFileName, ProcessAndTruncation) {
  std::string exe = moduleName(nullptr);
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  char small[5];
  // Five bytes hold four characters and the terminator; the truncated call returns the buffer
  // size, 5, not 4.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), exe.substr(0, 4));
  int junk = 0;
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&junk), small, 5), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
