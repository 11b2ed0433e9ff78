/*
 * Checks the Windows process calls against real children, from cutting a command line into
 * arguments to reading the exit code. The child tests share two helpers: startProcess launches a
 * program and keeps the result, the last error and the handles together, and finish waits for the
 * child and gives back its code. The children are small system tools, so what they exit with or
 * print tells which arguments, directory, environment and error output reached them. A test fails
 * when its main tool is missing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "win32/kernel32.h"

namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheWindowsQuotingRules) {
  struct Case {
    const char* line;
    Args args;
  };
  // Backslashes are special only before a quote: an even run is halved and the quote opens or
  // closes, an odd run is halved and the quote is literal. So two before the quote give a\b c, and
  // three give a\"b. The first argument follows simpler rules: c:\a\"b keeps both its backslash
  // and its quote.
  const Case cases[] = {
      {"gzip -f -d ztdat.gz", {"gzip", "-f", "-d", "ztdat.gz"}},
      {"  prog \t a   b  ", {"prog", "a", "b"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"\"C:\\dir with space\\p.exe\" x", {"C:\\dir with space\\p.exe", "x"}},
      {"c:\\a\\\"b x", {"c:\\a\\\"b", "x"}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qv::k32::splitCommandLine(c.line), c.args);
  }
  EXPECT_TRUE(qv::k32::splitCommandLine(nullptr).empty());
}

struct Started {
  BOOL ok = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION pi{};
};

Started startProcess(const char* program, std::string commandLine, const char* directory = nullptr,
                     const char* environment = nullptr) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  Started s;
  // Cleared first, so that an error left by an earlier call can't pass for this one's. The line is
  // a by-value string because CreateProcessA takes a writable buffer.
  SetLastError(0);
  s.ok = CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        const_cast<char*>(environment), directory, &si, &s.pi);
  s.error = GetLastError();
  return s;
}

// Needs a child that did start. The thread handle must report the same code as the process handle,
// and 12345 shows up if a call leaves its output unwritten. Both handles are closed here, so call
// this once per child.
DWORD finish(const Started& s) {
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  DWORD again = 12345;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hThread, &again));
  EXPECT_EQ(again, code);
  EXPECT_TRUE(CloseHandle(s.pi.hThread));
  EXPECT_TRUE(CloseHandle(s.pi.hProcess));
  return code;
}

TEST(CreateProcess, ChildSeesTheSplitArgumentsAndGivesItsExitCode) {
  if (::access("/usr/bin/test", X_OK) != 0) FAIL() << "no /usr/bin/test";
  struct Case {
    const char* line;
    DWORD code;
  };
  // The child compares its own arguments, so its exit code shows how it got them.
  const Case cases[] = {
      {"test \"a b\" = \"a b\"", 0}, {"test a\\\"b = \"a\\\"b\"", 0}, {"test \"\" != \"\"", 1}, {"test 1 -eq 2", 1},
      {"test x; -z x", 2},
  };
  // Were the empty arguments lost, test would see just != and exit 0, so the 1 proves that they
  // arrived. In the last line "x;" stays one argument and -z lands where an operator between two
  // operands belongs, which test reports with 2; a shell would have cut the line at the semicolon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Started s = startProcess("/usr/bin/test", c.line);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(finish(s), c.code);
  }
}

TEST(CreateProcess, RunsInTheGivenDirectoryWithTheGivenEnvironment) {
  if (::access("/usr/bin/test", X_OK) != 0) FAIL() << "no /usr/bin/test";
  // The name is relative, so it is a directory only as seen from /.
  Started s = startProcess("/usr/bin/test", "test -d proc", "/");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(finish(s), 0u);

  if (::access("/usr/bin/env", X_OK) != 0) return;
  // env looks "true" up in the PATH of the block, where it is not found.
  static const char block[] = "PATH=/nonexistent\0QV_X=1\0";
  // The literal's implicit NUL follows the written one, which makes the double NUL that ends an
  // environment block.
  Started e = startProcess("/usr/bin/env", "env true", nullptr, block);
  ASSERT_TRUE(e.ok) << e.error;
  EXPECT_NE(finish(e), 0u);
}

// A file made by CreateFileA (mode 0600) takes a child's error output when
// it is given as its standard error handle; closing it is CloseHandle's.
TEST(CreateProcess, ErrorOutputGoesToTheGivenFile) {
  if (::access("/bin/ls", X_OK) != 0) FAIL() << "no /bin/ls";
  const qvtest::ScratchDir dir("qv-stderr-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  const std::string path = dir.str() + "/errors";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED) << "a file is nothing to wait for";

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = file;
  PROCESS_INFORMATION pi{};
  std::string line = "ls /no/such/entry";
  // Handle inheritance is FALSE, yet the message must reach the file: naming the handle in the
  // startup data has to be enough.
  ASSERT_TRUE(
      CreateProcessA("/bin/ls", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  Started s;
  s.ok = TRUE;
  s.pi = pi;
  EXPECT_NE(finish(s), 0u);
  EXPECT_TRUE(CloseHandle(file));
  // The first close ended the handle, so a second one must fail.
  EXPECT_FALSE(CloseHandle(file));
  // Read only after finish has waited for the child, so its message is complete.
  std::ifstream in(path);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("/no/such/entry"), std::string::npos) << said;

  // The regular file stands where a directory is needed, which is a path error; CREATE_NEW below
  // fails because the file exists.
  EXPECT_EQ(CreateFileA((path + "/x").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST(CreateProcess, RefusesWhatItCannotRunSafely) {
  struct Case {
    const char* program;
    DWORD error;
  };
  // Names without a leading slash are refused as a bad path, with no search for them. /tmp exists
  // but is a directory, hence the different error.
  const Case cases[] = {
      {"true", ERROR_PATH_NOT_FOUND},
      {"bin/true", ERROR_PATH_NOT_FOUND},
      {"/no/such/program", ERROR_FILE_NOT_FOUND},
      {"/tmp", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Started s = startProcess(c.program, "x");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.pi.hProcess, nullptr);
  }
  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  char line[] = "x";
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CreateProcess, RunningChildIsStillActiveUntilItEnds) {
  if (::access("/bin/sleep", X_OK) != 0) FAIL() << "no /bin/sleep";
  Started s = startProcess("/bin/sleep", "sleep 0.3");
  ASSERT_TRUE(s.ok) << s.error;
  // A zero timeout only polls. This and the next check must both run within the child's 0.3
  // seconds.
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(finish(s), 0u);
}

}  // namespace
