#include "engine/codec/gzip_bridge.h"

#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/bytes/files.h"
#include "engine/bytes/system_error.h"
#include "qv/settings.h"

namespace qv {

namespace {

constexpr const char* kPlainFile = "ztdat";
constexpr const char* kGzipFile = "ztdat.gz";
constexpr const char* kDecompressCommand = "gzip -f -d ztdat.gz";
constexpr const char* kCompressCommand = "gzip -f ztdat";

// Both exchange files go before each run: a file left by an earlier run must
// be neither fed to gzip again nor taken for this run's output.
void clearExchangeFiles() {
  std::remove(kPlainFile);
  std::remove(kGzipFile);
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
  if (processInfo_.hProcess) CloseHandle(processInfo_.hProcess);
  if (processInfo_.hThread) CloseHandle(processInfo_.hThread);
}

bool ChildProcess::start() {
  if (started_) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  started_ = true;
  // CreateProcessA may write into the command line.
  std::vector<char> line(commandLine_.begin(), commandLine_.end());
  line.push_back('\0');
  return CreateProcessA(programPath_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startupInfo_, &processInfo_) != FALSE;
}

bool ChildProcess::wait(DWORD milliseconds) {
  if (!processInfo_.hProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (WaitForSingleObject(processInfo_.hProcess, milliseconds) == WAIT_FAILED) return false;
  DWORD code = STILL_ACTIVE;
  // Also collects the ended child, so it does not linger.
  if (GetExitCodeProcess(processInfo_.hProcess, &code)) exitCode_ = code;
  return true;
}

std::string gunzipHexText(const std::string& hexText) {
  clearExchangeFiles();
  writeTextToFile(kGzipFile, hexText, true);
  ChildProcess gzip(gzipProgramPath(), kDecompressCommand);
  if (!gzip.start()) return std::string(kDecompressCommand) + " failed.\n";
  gzip.wait(INFINITE);
  std::string out;
  if (!readFileToText(kPlainFile, out, true)) return {};
  return out;
}

std::string gzipHexText(const std::string& hexText) {
  clearExchangeFiles();
  writeTextToFile(kPlainFile, hexText, true);
  ChildProcess gzip(gzipProgramPath(), kCompressCommand);
  if (!gzip.start()) {
    std::ostringstream out;
    out << kCompressCommand << " failed with ";
    printLastError(out);
    return out.str();
  }
  gzip.wait(INFINITE);
  std::string out;
  if (!readFileToText(kGzipFile, out, true)) return "Could not convert ztdat.gz to hex";
  return out;
}

bool gunzipBytes(ByteVector& bytes) {
  clearExchangeFiles();
  if (!writeBytesToFile(kGzipFile, bytes)) return false;
  ChildProcess gzip(gzipProgramPath(), kDecompressCommand);
  if (!gzip.start()) return false;
  if (!gzip.wait(INFINITE)) return false;
  ByteVector plain;
  if (!readFileBytes(kPlainFile, plain)) return false;
  bytes = std::move(plain);
  return true;
}

}  // namespace qv
