// Compression through the external gzip program. Data goes through the
// exchange files "ztdat" and "ztdat.gz" in the current directory, which stay
// in place afterwards. The program is the setting `gzip.program`.
#pragma once

#include <string>

#include "engine/bytes/bytes.h"
#include "win32/kernel32.h"

namespace qv {

// The gzip program used when the setting is not given.
inline constexpr const char* kDefaultGzipProgram = "/bin/gzip";

// The setting `gzip.program`, else kDefaultGzipProgram.
std::string gzipProgramPath();

// A windowless child process, started at most once.
class ChildProcess {
 public:
  ChildProcess(std::string programPath, std::string commandLine);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True when the process was created; the last error tells why not.
  bool start();
  // False only when the wait itself fails (or nothing was started).
  bool wait(DWORD milliseconds);
  // The child's exit code once wait saw it end, else STILL_ACTIVE.
  DWORD exitCode() const { return exitCode_; }

 private:
  std::string programPath_;
  std::string commandLine_;
  STARTUPINFOA startupInfo_{};
  PROCESS_INFORMATION processInfo_{};
  bool started_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

// Hex text of the bytes the gzip data in `hexText` decompresses to; empty
// when gzip produced nothing, or "gzip -f -d ztdat.gz failed.\n" when gzip
// could not be started.
std::string gunzipHexText(const std::string& hexText);

// Hex text of the gzip file of the bytes in `hexText`; "Could not convert
// ztdat.gz to hex" when gzip produced nothing, or the command line,
// " failed with " and the system's error text when it could not be started.
std::string gzipHexText(const std::string& hexText);

// Replaces `bytes` by their decompressed form; on false they are unchanged.
bool gunzipBytes(ByteVector& bytes);

}  // namespace qv
