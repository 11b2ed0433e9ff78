// Commands to the language monitor and the print processor, and the job
// decisions made when an error is cleared.
#include <cstring>
#include <vector>

#include "internal.h"

namespace mgpr {

namespace {

// Packs printer commands into byte packets, hands them to the language monitor or print processor
// through registry requests, and decides which jobs to abort, cancel or resume. Binary commands go
// through SendPrinterRequest, which builds the packet, makes sure the language monitor is loaded
// and passes the bytes to request(). Text commands send a bare header and carry their meaning in
// the request name. The job decisions look at no more than two entries and finish by resuming the
// print processor. Cleaning wraps its command the other way round: pause first, then send, then
// resume.
constexpr BYTE kClassCommand = 1;
constexpr BYTE kClassText = 0xFF;
constexpr BYTE kCommandRestart = 1;
constexpr BYTE kCommandResume = 5;
constexpr BYTE kCommandAbort = 6;
constexpr BYTE kCommandRemoveMessage = 7;
constexpr BYTE kCommandClean = 0x83;
constexpr BYTE kCleanPrinterData = 7;
constexpr BYTE kCleanLaminatorData = 37;
constexpr BYTE kAbortEject = 2;
constexpr DWORD kAllJobs = 0xFFFFFFFFu;
constexpr std::size_t kMaxJobsLooked = 2;

const TCHAR kDeleteJob[] = TEXT("Delete job");

// The 200 ms wait is paid only when the monitor was not loaded yet; with the monitor present the
// request goes out at once.
void ensureLanguageMonitor(LPCTSTR printer) {
  if (IsLanguageMonitorLoaded(printer) == 0) {
    LoadLanguageMonitor(printer);
    Sleep(200);
  }
}

// For commands whose answer nobody needs: no return buffer and flag 0. Without a name,
// SendPrinterRequest fills in its default.
void sendCommand(LPCTSTR printer, BYTE command, DWORD parameter, const void* data, DWORD length,
                 LPCTSTR name = nullptr) {
  SendPrinterRequest(printer, command, parameter, data, length, nullptr, nullptr, name, 0);
}

void sendText(LPCTSTR printer, LPCTSTR text, LPCTSTR requestsKey) {
  HKEY requests = openKey(printer, requestsKey);
  if (!requests) return;
  SendPrinterTextRequest(printer, text, requests);
  closeKey(requests);
}

// State 3 counts as bad here but not in toCancel, so AbortBadJobs acts on such a job while
// CancelJobs passes over it.
bool isBad(const JobStatusEntry& e) { return e.removeFlag != 0 || e.state == 3 || e.state == 4; }
bool toCancel(const JobStatusEntry& e) { return e.removeFlag != 0 || e.state == 4; }

// Entries looked at: at most two, and none without an array.
DWORD looked(const JobStatusEntry* entries, DWORD count) {
  if (!entries) return 0;
  return count < kMaxJobsLooked ? count : static_cast<DWORD>(kMaxJobsLooked);
}

// Counts whole 16-byte entries, so 640 bytes hold at most 40. A missing key or a failed read
// counts as no errors.
DWORD monitorErrorCount(LPCTSTR printer, LPCTSTR keyPath) {
  HKEY key = openKey(printer, keyPath);
  if (!key) return 0;
  BYTE errors[640];
  DWORD length = sizeof errors;
  const LONG rc = read(key, TEXT("Errors"), errors, &length);
  closeKey(key);
  return rc == ERROR_SUCCESS ? length / 16 : 0;
}

// Asks for a four-byte answer and drops it. The request always goes out under the delete-job name;
// only the eject choice varies.
void abortJob(LPCTSTR printer, DWORD jobId, bool eject) {
  DWORD answer = 0;
  DWORD length = sizeof answer;
  SendAbortCommand(printer, jobId, &answer, &length, TRUE, eject, 0);
}

}  // namespace

// Layout: bytes 0 to 3 hold the parameter, lowest byte first, 4 the class, 5 the command, 6 the
// flag, 7 and 8 stay zero, and data starts at 9. Parameter 0x1234 becomes 34 12 00 00. Without
// data the length is ignored and the packet is just the nine-byte header.
std::vector<BYTE> requestPacket(BYTE requestClass, BYTE command, DWORD parameter, const void* data, DWORD dataLength,
                                DWORD flag) {
  std::vector<BYTE> packet(9 + static_cast<std::size_t>(data ? dataLength : 0), 0);
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<BYTE>(parameter >> (8 * i));
  packet[4] = requestClass;
  packet[5] = command;
  // Only the value 1 sets this byte; every other flag is sent as 0.
  packet[6] = flag == 1 ? 1 : 0;
  if (data && dataLength) std::memcpy(packet.data() + 9, data, dataLength);
  return packet;
}

// Each clear request is sent only if its own status key lists errors, but the print processor is
// resumed in either case. The job arguments are unused.
DWORD ClearMonitorErrorsAndResume(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  if (monitorErrorCount(printer, TEXT("PrinterStatus\\LmStatus")) > 0) ClearLanguageMonitorError(printer);
  if (monitorErrorCount(printer, TEXT("PrinterStatus\\PPStatus")) > 0) ClearPrintProcessorError(printer);
  return ResumePrintProcessor(printer);
}

}  // namespace mgpr

using namespace mgpr;

extern "C" {

void WINAPI SendPrinterRequest(LPCTSTR printer, BYTE command, DWORD parameter, LPCVOID data, DWORD dataLength,
                               LPVOID returnBuffer, LPDWORD returnLength, LPCTSTR requestName, DWORD flag) {
  // The caller's length is the buffer's size going in and what came back
  // coming out: 0 whenever nothing came back.
  DWORD length = returnLength ? *returnLength : 0;
  // Zeroed before the early returns below, so that a caller never takes its own buffer size for
  // the length of an answer.
  if (returnLength) *returnLength = 0;
  if (!printer) return;
  const std::vector<BYTE> packet = requestPacket(kClassCommand, command, parameter, data, dataLength, flag);
  ensureLanguageMonitor(printer);
  if (!requestName) requestName = TEXT("RequestName");
  HKEY requests = openKey(printer, TEXT("ApplicationRequests\\LMonRequests"));
  if (!requests) return;
  // An answer needs both the buffer and its length; with only one of them the request is sent as
  // if no answer were wanted.
  const bool answer = returnBuffer && returnLength;
  request(requests, requestName, packet.data(), static_cast<DWORD>(packet.size()), answer ? returnBuffer : nullptr,
          answer ? &length : nullptr);
  closeKey(requests);
  if (answer) *returnLength = length;
}

// The text itself is the request name. The caller owns the key and closes it. A null printer only
// skips the check that the monitor is loaded.
LONG WINAPI SendPrinterTextRequest(LPCTSTR printer, LPCTSTR text, HKEY requests) {
  if (!text || !requests) return ERROR_INVALID_PARAMETER;
  const std::vector<BYTE> packet = requestPacket(kClassText, 0xFF, 0, nullptr, 0, 0);
  if (printer) ensureLanguageMonitor(printer);
  return request(requests, text, packet.data(), static_cast<DWORD>(packet.size()), nullptr, nullptr);
}

DWORD WINAPI ClearPrintProcessorError(LPCTSTR printer) {
  sendText(printer, TEXT("Clear PP errors"), TEXT("ApplicationRequests\\PPRequests"));
  return 0;
}

DWORD WINAPI ClearLanguageMonitorError(LPCTSTR printer) {
  sendText(printer, TEXT("Clear LM errors"), TEXT("ApplicationRequests\\LMonRequests"));
  return 0;
}

DWORD WINAPI ResumeJobs(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  sendCommand(printer, kCommandResume, 0, nullptr, 0);
  return ResumePrintProcessor(printer);
}

DWORD WINAPI RestartPrinter(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  const BYTE data = 0;
  sendCommand(printer, kCommandRestart, 0, &data, 1);
  return ResumePrintProcessor(printer);
}

void WINAPI SendAbortCommand(LPCTSTR printer, DWORD jobId, LPVOID returnBuffer, LPDWORD returnLength, BOOL deleteJob,
                             BOOL eject, DWORD flag) {
  const BYTE data = eject ? kAbortEject : 0;
  SendPrinterRequest(printer, kCommandAbort, jobId, &data, 1, returnBuffer, returnLength,
                     deleteJob ? kDeleteJob : TEXT("RequestName"), flag);
}

// The job id is replaced by kAllJobs, so all four parameter bytes are FF. The eject byte is always
// sent; there is no choice as in SendAbortCommand.
void WINAPI SendAbortAllJobsCommand(LPCTSTR printer, BOOL deleteJobs, LPVOID returnBuffer, LPDWORD returnLength,
                                    DWORD flag) {
  const BYTE data = kAbortEject;
  SendPrinterRequest(printer, kCommandAbort, kAllJobs, &data, 1, returnBuffer, returnLength,
                     deleteJobs ? kDeleteJob : TEXT(""), flag);
}

DWORD WINAPI RemovePrinterInformationMsg(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  sendCommand(printer, kCommandRemoveMessage, 0, nullptr, 0);
  return ResumePrintProcessor(printer);
}

// The third argument decides: 0 only resumes. ClearErrors passes its job count here, so an empty
// job list aborts nothing.
DWORD WINAPI AbortAllJobs(LPCTSTR printer, const JobStatusEntry*, DWORD flag) {
  if (flag == 0) return ResumeJobs(printer, nullptr, 0);
  DWORD answer = 0;
  DWORD length = sizeof answer;
  SendAbortAllJobsCommand(printer, TRUE, &answer, &length, 0);
  return ResumePrintProcessor(printer);
}

// Falls back to ResumeJobs when there is nothing to abort, either because the count is 0 or
// because no entry looked at is bad.
DWORD WINAPI AbortBadJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count) {
  if (count == 0) return ResumeJobs(printer, nullptr, 0);
  bool anyBad = false;
  const DWORD n = looked(entries, count);
  for (DWORD i = 0; i < n; ++i) {
    if (!isBad(entries[i])) continue;
    anyBad = true;
    abortJob(printer, static_cast<DWORD>(entries[i].printerJobId), true);
  }
  DWORD result = ResumePrintProcessor(printer);
  if (!anyBad) result = ResumeJobs(printer, nullptr, 0);
  return result;
}

// Aborts each entry looked at, whatever its state or remove flag, and leaves the card in place.
DWORD WINAPI AbortNoEjectJob(LPCTSTR printer, const JobStatusEntry* entries, DWORD count) {
  if (count == 0) return ResumeJobs(printer, nullptr, 0);
  const DWORD n = looked(entries, count);
  for (DWORD i = 0; i < n; ++i) abortJob(printer, static_cast<DWORD>(entries[i].printerJobId), false);
  return ResumePrintProcessor(printer);
}

// One entry with id -2 among those looked at sends the whole list to AbortNoEjectJob, so an
// ordinary job beside it is aborted without ejecting too. Otherwise only bad jobs are aborted.
DWORD WINAPI AbortInternalPrinterJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count) {
  const DWORD n = looked(entries, count);
  for (DWORD i = 0; i < n; ++i)
    if (entries[i].printerJobId == -2) return AbortNoEjectJob(printer, entries, count);
  return AbortBadJobs(printer, entries, count);
}

DWORD WINAPI CancelJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count) {
  bool any = false;
  const DWORD n = looked(entries, count);
  for (DWORD i = 0; i < n; ++i) {
    if (!toCancel(entries[i])) continue;
    any = true;
    // Cancelling is a resume command that names the job and goes out under the delete-job name,
    // not an abort. The signed id is sent as its bit pattern, so -2 becomes 0xFFFFFFFE.
    sendCommand(printer, kCommandResume, static_cast<DWORD>(entries[i].printerJobId), nullptr, 0, kDeleteJob);
  }
  if (!any) ResumeJobs(printer, nullptr, 0);
  return ResumePrintProcessor(printer);
}

// The requests key must open for either branch; if it does not, nothing is sent or resumed and the
// result is 0. Engine type 1 gets a resume command in place of the text request.
DWORD WINAPI ClearPrinterWarning(LPCTSTR printer, const JobStatusEntry*, DWORD) {
  if (!printer) return 0;
  HKEY requests = openKey(printer, TEXT("ApplicationRequests\\LMonRequests"));
  if (!requests) return 0;
  DWORD result;
  if (GetEngineType(printer) == 1) {
    result = ResumeJobs(printer, nullptr, 0);
  } else {
    SendPrinterTextRequest(printer, TEXT("Clear Printer warning"), requests);
    result = ResumePrintProcessor(printer);
  }
  closeKey(requests);
  return result;
}

DWORD WINAPI CancelCleanPrinter(LPCTSTR printer, const JobStatusEntry*, DWORD) { return ResumePrintProcessor(printer); }

BOOL WINAPI MGPR_NAME(SendCommand)(LPCTSTR printer, DWORD jobId, DWORD type) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  BOOL ok = TRUE;
  switch (type) {
    case MGPR_COMMAND_ABORT_EJECT:
      abortJob(printer, jobId, true);
      break;
    case MGPR_COMMAND_ABORT_NO_EJECT:
      abortJob(printer, jobId, false);
      break;
    case MGPR_COMMAND_ABORT_ALL: {
      DWORD answer = 0;
      DWORD length = sizeof answer;
      SendAbortAllJobsCommand(printer, TRUE, &answer, &length, 0);
      break;
    }
    case MGPR_COMMAND_DELETE_JOB:
      sendCommand(printer, kCommandResume, jobId, nullptr, 0, kDeleteJob);
      break;
    case MGPR_COMMAND_RESTART:
      RestartPrinter(printer, nullptr, 0);
      break;
    default:
      ok = FALSE;
      break;
  }
  // Runs for an unknown type as well, so a bad command still resumes the print processor and
  // clears monitor errors before FALSE is returned.
  ResumePrintProcessor(printer);
  ClearMonitorErrorsAndResume(printer, nullptr, 0);
  // Set last so that the clearing calls cannot overwrite it.
  if (!ok) SetLastError(MGPR_ERROR_BAD_COMMAND);
  return ok;
}

static DWORD clean(LPCTSTR printer, BYTE what) {
  if (!PausePrintProcessor(printer)) {
    // A card may still be on its way: no cleaning card now. The halt is
    // lifted again so that printing goes on.
    const DWORD error = GetLastError();
    ResumePrintProcessor(printer);
    // Put back after the resume, which may change the thread's last error, so the caller sees why
    // the pause failed.
    SetLastError(error);
    return 0;
  }
  DWORD answer = 0;
  DWORD length = sizeof answer;
  SendPrinterRequest(printer, kCommandClean, 0, &what, 1, &answer, &length, nullptr, 0);
  return ResumePrintProcessor(printer);
}

DWORD WINAPI MGPR_NAME(CleanPrinter)(LPCTSTR printer) { return clean(printer, kCleanPrinterData); }

DWORD WINAPI MGPR_NAME(CleanLaminator)(LPCTSTR printer) { return clean(printer, kCleanLaminatorData); }

}  // extern "C"
