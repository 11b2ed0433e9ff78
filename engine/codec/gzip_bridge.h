// Compression through the external gzip program. Data goes through the
// exchange files "ztdat" and "ztdat.gz" in a folder of the run's own (mode
// 0700, under $TMPDIR or /tmp), where gzip runs and which is removed with
// them afterwards. The program is the setting `gzip.program`.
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

  // Before start: the child's current folder, and a file (CreateFileA)
  // that takes its error output.
  void runIn(std::string folder) { folder_ = std::move(folder); }
  void sendErrorsTo(HANDLE file);

  // True when the process was created; the last error tells why not.
  bool start();
  // False only when the wait itself fails (or nothing was started).
  bool wait(DWORD milliseconds);
  // The child's exit code once wait saw it end, else STILL_ACTIVE.
  DWORD exitCode() const { return exitCode_; }

 private:
  std::string programPath_;
  std::string commandLine_;
  std::string folder_;
  STARTUPINFOA startupInfo_{};
  PROCESS_INFORMATION processInfo_{};
  bool started_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

// Hex text of the bytes the gzip data in `hexText` decompresses to; empty
// when gzip produced nothing, or "gzip -f -d ztdat.gz failed.\n" when gzip
// could not be started. `messages`, when given, receives what gzip said on
// its error output, or why the exchange files could not be written.
std::string gunzipHexText(const std::string& hexText, std::string* messages = nullptr);

// Hex text of the gzip file of the bytes in `hexText`; "Could not convert
// ztdat.gz to hex" when gzip produced nothing, or the command line,
// " failed with " and the system's error text when it could not be started.
// `messages` as above.
std::string gzipHexText(const std::string& hexText, std::string* messages = nullptr);

// Replaces `bytes` by their decompressed form; on false they are unchanged.
bool gunzipBytes(ByteVector& bytes, std::string* messages = nullptr);

}  // namespace qv
