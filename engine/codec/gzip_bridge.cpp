/*
 * Runs gzip as a child process on files in a temporary folder and hands back what it leaves there.
 * The three conversions take the same path: make the folder, write the input under the name gzip
 * expects, run gzip in it and wait, then read the file that has replaced the input. The folder
 * object is a local of each conversion, so the output has to be read before the function returns.
 * Whether gzip did its work is judged by whether the output file can be read.
 */
#include "engine/codec/gzip_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/bytes/files.h"
#include "engine/system_error/system_error.h"
#include "qv/settings.h"

namespace qv {

namespace {

// gzip derives its output name by adding or removing ".gz", so these two names must differ in just
// that suffix. The command lines below repeat them and have to change with them.
constexpr const char* kPlainFile = "ztdat";
constexpr const char* kGzipFile = "ztdat.gz";
constexpr const char* kErrorFile = "gzip.messages";
constexpr const char* kDecompressCommand = "gzip -f -d ztdat.gz";
constexpr const char* kCompressCommand = "gzip -f ztdat";

// The folder of one gzip run: fresh, the user's alone (mkdtemp makes it
// 0700), and removed with everything in it when the run ends, so the user's
// data never stays behind nor lies where others can read it.
class WorkFolder {
 public:
  WorkFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvelan-gzip-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) {
      dir_ = name.data();
    } else {
      // dir_ stays empty here, which is how ok() and the destructor know that there is no folder.
      problem_ = "Could not make a folder for gzip's files in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                 std::strerror(errno);
    }
  }
  ~WorkFolder() {
    if (dir_.empty()) return;
    // The overload with an error code reports a failed removal without throwing, as a destructor
    // must not let an exception out.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  const std::string& problem() const { return problem_; }

 private:
  std::string dir_;
  std::string problem_;
};

void say(std::string* messages, const std::string& text) {
  if (messages) *messages = text;
}

// Runs gzip with `commandLine` in the folder, its error output kept in a
// file there; what it said goes to `messages`. False when it did not start.
bool runGzip(const WorkFolder& folder, const char* commandLine, std::string* messages) {
  ChildProcess gzip(gzipProgramPath(), commandLine);
  gzip.runIn(folder.dir());
  HANDLE errors = CreateFileA(folder.file(kErrorFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // Without the messages file gzip still runs; only its error text is lost.
  if (errors != INVALID_HANDLE_VALUE) gzip.sendErrorsTo(errors);
  const bool started = gzip.start();
  // Kept because CloseHandle may change the last error, and gzipHexText prints the reason for the
  // failed start after this function returns.
  const DWORD startError = GetLastError();
  if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
  if (!started) {
    SetLastError(startError);
    return false;
  }
  // The output is complete only when gzip has ended, and the caller removes the folder soon after.
  gzip.wait(INFINITE);
  std::string said;
  if (messages && readFileToText(folder.file(kErrorFile), said, false)) {
    // One line for the status bar: gzip's lines joined by blanks.
    std::string line;
    for (char c : said) line += (c == '\r' || c == '\n') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *messages = line;
  }
  return true;
}

// Writes the exchange file; on failure says which file and why.
bool writeExchange(const WorkFolder& folder, const char* name, const ByteVector* bytes, const std::string* hexText,
                   std::string* messages) {
  // This is the first step of each conversion, so runGzip can rely on the folder being there.
  if (!folder.ok()) {
    say(messages, folder.problem());
    return false;
  }
  // Cleared so that an older error isn't reported as the cause; EIO stands in when the failed
  // write sets none.
  errno = 0;
  const std::string path = folder.file(name);
  // One of bytes and hexText must be given; hexText is dereferenced whenever bytes is null.
  const bool ok = bytes ? writeBytesToFile(path, *bytes) : writeTextToFile(path, *hexText, true);
  if (!ok) say(messages, "Could not write " + path + ": " + std::strerror(errno ? errno : EIO));
  return ok;
}

}  // namespace

std::string gzipProgramPath() { return setting("gzip.program", kDefaultGzipProgram); }

ChildProcess::ChildProcess(std::string programPath, std::string commandLine)
    : programPath_(std::move(programPath)), commandLine_(std::move(commandLine)) {
  startupInfo_.cb = sizeof startupInfo_;
  startupInfo_.dwFlags = STARTF_USESHOWWINDOW;
  startupInfo_.wShowWindow = 0;  // hidden
}

ChildProcess::~ChildProcess() {
  // Both handles are null until a start succeeds, so an object that never ran closes nothing.
  if (processInfo_.hProcess) CloseHandle(processInfo_.hProcess);
  if (processInfo_.hThread) CloseHandle(processInfo_.hThread);
}

void ChildProcess::sendErrorsTo(HANDLE file) {
  // The handle is only stored: the caller keeps it open until start() has returned, then closes
  // it.
  startupInfo_.dwFlags |= STARTF_USESTDHANDLES;
  startupInfo_.hStdError = file;
}

bool ChildProcess::start() {
  if (started_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  // Set before the attempt, so a failed start uses up the object as well.
  started_ = true;
  // CreateProcessA may write into the command line.
  std::vector<char> line(commandLine_.begin(), commandLine_.end());
  line.push_back('\0');
  return CreateProcessA(programPath_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder_.empty() ? nullptr : folder_.c_str(), &startupInfo_, &processInfo_) != FALSE;
}

bool ChildProcess::wait(DWORD milliseconds) {
  // Null when start() was not called or failed.
  if (!processInfo_.hProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (WaitForSingleObject(processInfo_.hProcess, milliseconds) == WAIT_FAILED) return false;
  // After a timeout the child still runs and its code reads as STILL_ACTIVE, so wait returns true
  // and exitCode() shows that it hasn't ended.
  DWORD code = STILL_ACTIVE;
  // Also collects the ended child, so it does not linger.
  if (GetExitCodeProcess(processInfo_.hProcess, &code)) exitCode_ = code;
  return true;
}

std::string gunzipHexText(const std::string& hexText, std::string* messages) {
  WorkFolder folder;
  if (!writeExchange(folder, kGzipFile, nullptr, &hexText, messages)) return {};
  if (!runGzip(folder, kDecompressCommand, messages)) return std::string(kDecompressCommand) + " failed.\n";
  std::string out;
  if (!readFileToText(folder.file(kPlainFile), out, true)) return {};
  return out;
}

std::string gzipHexText(const std::string& hexText, std::string* messages) {
  WorkFolder folder;
  if (!writeExchange(folder, kPlainFile, nullptr, &hexText, messages)) return "Could not convert ztdat.gz to hex";
  if (!runGzip(folder, kCompressCommand, messages)) {
    std::ostringstream out;
    out << kCompressCommand << " failed with ";
    // runGzip has put back the error of the failed start, so this prints that one.
    printLastError(out);
    return out.str();
  }
  std::string out;
  if (!readFileToText(folder.file(kGzipFile), out, true)) return "Could not convert ztdat.gz to hex";
  return out;
}

bool gunzipBytes(ByteVector& bytes, std::string* messages) {
  WorkFolder folder;
  if (!writeExchange(folder, kGzipFile, &bytes, nullptr, messages)) return false;
  if (!runGzip(folder, kDecompressCommand, messages)) return false;
  // Read into a second vector, so that bytes keeps its contents when gzip left no output.
  ByteVector plain;
  if (!readFileBytes(folder.file(kPlainFile), plain)) return false;
  bytes = std::move(plain);
  return true;
}

}  // namespace qv
