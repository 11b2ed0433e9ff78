// The printer status and command interface. One source builds two
// libraries: VLTMGPRW (UNICODE, TCHAR = WCHAR) and VLTMGPRA (8-bit
// strings). The exports that take wide strings end in W in the wide build
// and in A in the narrow one; every other name is shared by both builds.
//
// Failures return FALSE (or 0) and set the thread's last error; the
// library's own codes are below.
#pragma once

#include <assert.h>
#include <win32/kernel32.h>

#define MGPR_ERROR_NOT_SUPPORTED 0xE0000328u
#define MGPR_ERROR_DATA_MISSING 0xE0000329u
#define MGPR_ERROR_BAD_COMMAND 0xE000032Bu
#define MGPR_ERROR_KEY_UNREACHABLE 0xE0000057u
#define MGPR_CUSTOMER_ERROR 0xE0000000u

#ifdef UNICODE
#define MGPR_NAME(base) base##W
#else
#define MGPR_NAME(base) base##A
#endif

#pragma pack(push, 1)
// One entry of "Job list" as the printer-side components keep it.
typedef struct JobStatusEntry {
  DWORD firstWord;
  DWORD secondWord;
  DWORD thirdWord;
  LONG printerJobId;  // -2: a job of the printer's own
  BYTE state;         // 3 and 4: the job went wrong
  BYTE removeFlag;    // non-zero: the job is to be removed
  BYTE reserved[14];
} JobStatusEntry;

// What GetPrinterJobs returns per job.
typedef struct PrinterJobRecord {
  DWORD firstWord;
  DWORD printerJobId;
  DWORD secondWord;
  DWORD thirdWord;
} PrinterJobRecord;

typedef struct CardCounts {
  DWORD counts[15];  // counts[4] is compared with the cleaning frequency
} CardCounts;
#pragma pack(pop)

// One error of GetPrinterErrors; the texts lie in the same buffer.
typedef struct PrinterErrorRecord {
  LPTSTR codeText;
  LPTSTR message;
  LPTSTR detail;
  DWORD number;  // low 16 bits of the code, 0 without a table row
} PrinterErrorRecord;

static_assert(sizeof(JobStatusEntry) == 32 && sizeof(PrinterJobRecord) == 16 && sizeof(CardCounts) == 60,
              "record layouts");

#define MGPR_RIBBON_INFO_BYTES 27

// Command types of SendCommand.
#define MGPR_COMMAND_ABORT_EJECT 0u
#define MGPR_COMMAND_ABORT_NO_EJECT 1u
#define MGPR_COMMAND_ABORT_ALL 2u
#define MGPR_COMMAND_DELETE_JOB 3u
#define MGPR_COMMAND_RESTART 4u

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- status
DWORD WINAPI IsCoverOpen(LPCTSTR printer);
DWORD WINAPI GetCleaningCardFrequency(LPCTSTR printer);
DWORD WINAPI IsLanguageMonitorLoaded(LPCTSTR printer);
BOOL WINAPI GetCardCounts(LPCTSTR printer, CardCounts* counts);
BOOL WINAPI MGPR_NAME(GetPrinterPollingState)(LPCTSTR printer, LPDWORD state);
BOOL WINAPI MGPR_NAME(SetPrinterPollingState)(LPCTSTR printer, BOOL resume);
BOOL WINAPI MGPR_NAME(GetPrinterJobs)(LPCTSTR printer, DWORD ignored, LPBYTE buffer, DWORD size, LPDWORD needed,
                                      LPDWORD count);
BOOL WINAPI MGPR_NAME(GetDriverHelpName)(LPCTSTR printer, LPTSTR buffer, DWORD size, LPDWORD needed);
BOOL WINAPI MGPR_NAME(DisplayErrors)(LPCTSTR printer, DWORD display);
BOOL WINAPI OpenWinPrinter(LPCTSTR printer, LPHANDLE handle);
BOOL WINAPI CloseWinPrinter(HANDLE handle);
BOOL WINAPI LoadLanguageMonitor(LPCTSTR printer);
DWORD WINAPI ResumePrintProcessor(LPCTSTR printer);
// TRUE once the print processor no longer sends a card; FALSE with
// ERROR_TIMEOUT after `printer.pause_wait_ms`, or when its key is missing.
BOOL WINAPI PausePrintProcessor(LPCTSTR printer);
// The shell's result (above 32 on success) or the registry code of the
// failed read; 0 when "Supplies Url" is present but empty.
INT_PTR WINAPI OpenWebsite(LPCTSTR printer, DWORD ignored1, DWORD ignored2);

// ---------------------------------------------------------------- commands
void WINAPI SendPrinterRequest(LPCTSTR printer, BYTE command, DWORD parameter, LPCVOID data, DWORD dataLength,
                               LPVOID returnBuffer, LPDWORD returnLength, LPCTSTR requestName, DWORD flag);
LONG WINAPI SendPrinterTextRequest(LPCTSTR printer, LPCTSTR text, HKEY requests);
DWORD WINAPI ClearPrintProcessorError(LPCTSTR printer);
DWORD WINAPI ClearLanguageMonitorError(LPCTSTR printer);
DWORD WINAPI ResumeJobs(LPCTSTR printer, const JobStatusEntry* ignored, DWORD ignored2);
DWORD WINAPI RestartPrinter(LPCTSTR printer, const JobStatusEntry* ignored, DWORD ignored2);
void WINAPI SendAbortCommand(LPCTSTR printer, DWORD jobId, LPVOID returnBuffer, LPDWORD returnLength, BOOL deleteJob,
                             BOOL eject, DWORD flag);
void WINAPI SendAbortAllJobsCommand(LPCTSTR printer, BOOL deleteJobs, LPVOID returnBuffer, LPDWORD returnLength,
                                    DWORD flag);
DWORD WINAPI RemovePrinterInformationMsg(LPCTSTR printer, const JobStatusEntry* ignored, DWORD ignored2);
DWORD WINAPI AbortAllJobs(LPCTSTR printer, const JobStatusEntry* ignored, DWORD flag);
DWORD WINAPI AbortBadJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count);
DWORD WINAPI AbortNoEjectJob(LPCTSTR printer, const JobStatusEntry* entries, DWORD count);
DWORD WINAPI AbortInternalPrinterJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count);
DWORD WINAPI CancelJobs(LPCTSTR printer, const JobStatusEntry* entries, DWORD count);
DWORD WINAPI ClearPrinterWarning(LPCTSTR printer, const JobStatusEntry* ignored, DWORD flag);
DWORD WINAPI CancelCleanPrinter(LPCTSTR printer, const JobStatusEntry* ignored, DWORD ignored2);
BOOL WINAPI MGPR_NAME(SendCommand)(LPCTSTR printer, DWORD jobId, DWORD type);
DWORD WINAPI MGPR_NAME(CleanPrinter)(LPCTSTR printer);
DWORD WINAPI MGPR_NAME(CleanLaminator)(LPCTSTR printer);

// ---------------------------------------------------------------- errors
// The error texts, one record per error in front of its strings (code
// text in a 20-byte field, message, detail), all inside the buffer.
BOOL WINAPI MGPR_NAME(GetPrinterErrors)(LPCTSTR printer, DWORD ignored, LPBYTE buffer, DWORD size, LPDWORD needed,
                                        LPDWORD count);
// Runs the clear action of the most urgent error, then clears the monitor
// errors and resumes the print processor.
BOOL WINAPI MGPR_NAME(ClearErrors)(LPCTSTR printer);

// ---------------------------------------------------------------- ribbon
BOOL WINAPI MGPR_NAME(GetRibbonStatus)(LPCTSTR printer, LPBYTE ribbonInfo);
DWORD WINAPI MGPR_NAME(GetRibbonTypeFromHifStatus)(LPCTSTR printer, DWORD status);

#ifdef __cplusplus
}  // extern "C"
#endif
