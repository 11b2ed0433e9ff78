// Status queries and printer control: the printer's state keys, its driver
// data and its spooler handle.
#include <qv/latin1.h>
#include <qv/settings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "internal.h"

namespace mgpr {

namespace {

constexpr DWORD kCoverOpenBit = 0x80;
// A limit in bytes, not characters: 260 characters in the wide build and 520 in the narrow one.
constexpr std::size_t kSuppliesUrlBytes = 520;

std::u16string wideName(LPCTSTR text) {
#ifdef UNICODE
  return text ? std::u16string(text) : std::u16string();
#else
  return text ? qv::widen(text) : std::u16string();
#endif
}

}  // namespace

// With 0x57 the last error becomes 0xE0000057. Even number 0 leaves a non-zero last error, so
// callers have to go by the return value.
bool SetCustomerLastError(DWORD number) {
  SetLastError(MGPR_CUSTOMER_ERROR | number);
  return number == 0;
}

// The calls that need full access answer "not supported" without it; the
// user learns once, on stderr, which right is missing and where an
// administrator grants it.
void reportMissingAccess(LPCTSTR printer) {
  // One flag for the whole process: after the first report, a denial on another printer is not
  // printed either.
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const std::u16string name = wideName(printer);
  const std::string key = qv::narrow(qv::printer::localPrinterKeyPath(name).value_or(u""));
  std::fprintf(stderr,
               "quorvelan: printer \"%s\": this user lacks full access to the printer (PRINTER_ALL_ACCESS: read "
               "and write on its key HKEY_LOCAL_MACHINE\\%s); an administrator grants it on that key\n",
               qv::narrow(name).c_str(), key.c_str());
}

// The caller owns the handle and closes it with ClosePrinter. A null name is turned away first
// because OpenPrinter would take it as the local print server.
HANDLE openAllAccess(LPCTSTR printer) {
  if (!printer) return nullptr;
  PRINTER_DEFAULTS defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE handle = nullptr;
  if (!OpenPrinter(const_cast<LPTSTR>(printer), &handle, &defaults)) {
    // Saved and set again because the report prints and looks up a path, which may change the last
    // error the caller is to see.
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) reportMissingAccess(printer);
    SetLastError(error);
    return nullptr;
  }
  return handle;
}

// The engine type is checked first, so a printer of unknown type is not opened and causes no
// access report. The handle serves only as a test and is closed at once.
bool IsSupportedPrinter(LPCTSTR printer) {
  if (!printer || GetEngineTypeEx(printer, TRUE) == kEngineTypeUnknown) return false;
  HANDLE handle = openAllAccess(printer);
  if (!handle) return false;
  ClosePrinter(handle);
  return true;
}

// Uses the wide registry call in both builds, since the key path is UTF-16. A null or non-local
// printer leaves ERROR_INVALID_PARAMETER in error. The caller closes the key with RegCloseKey, not
// with closeKey.
HKEY openDriverData(LPCTSTR printer, LONG* error) {
  *error = ERROR_INVALID_PARAMETER;
  if (!printer) return nullptr;
  const std::optional<std::u16string> path = qv::printer::localPrinterKeyPath(wideName(printer));
  if (!path) return nullptr;
  const std::u16string full = *path + u"\\PrinterDriverData";
  HKEY key = nullptr;
  *error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key);
  return *error == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace mgpr

using namespace mgpr;

extern "C" {

// Answers 0x80 or 0, not 1 or 0. A 0 also covers a null printer, an engine type other than 1 and a
// status that could not be read.
DWORD WINAPI IsCoverOpen(LPCTSTR printer) {
  if (!printer || GetEngineType(printer) != 1) return 0;
  HKEY key = openKey(printer, TEXT("PrinterStatus\\PhotocellStatus"));
  if (!key) return 0;
  BYTE status[8] = {};
  DWORD length = sizeof status;
  const LONG rc = read(key, TEXT("Photocell Status"), status, &length);
  closeKey(key);
  // The flag sits in the third byte, so it counts only when the read delivered more than two
  // bytes.
  return rc == ERROR_SUCCESS && length > 2 && (status[2] & kCoverOpenBit) ? kCoverOpenBit : 0;
}

// Starts from the model's default and lets the queue's own setting replace it. A frequency comes
// back in every case; only a key that cannot be opened also sets the last error.
DWORD WINAPI GetCleaningCardFrequency(LPCTSTR printer) {
  DWORD frequency = GetModelCleaningFrequency(printer ? GetEngineType(printer) : kEngineTypeUnknown);
  LONG error = 0;
  HKEY key = openDriverData(printer, &error);
  if (!key) {
    SetCustomerLastError(0x57);
    return frequency;
  }
  DWORD value = 0, type = 0, length = sizeof value;
  // The stored value counts only when it is exactly four bytes long; otherwise the model's default
  // stands.
  if (RegQueryValueEx(key, TEXT("Cleaning Frequency"), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &length) ==
          ERROR_SUCCESS &&
      length == sizeof value)
    frequency = value;
  RegCloseKey(key);
  return frequency;
}

DWORD WINAPI IsLanguageMonitorLoaded(LPCTSTR printer) {
  if (!printer) return 0;
  HKEY key = openKey(printer, TEXT("PrinterStatus"));
  if (!key) return 0;
  DWORD loaded = 0;
  DWORD length = sizeof loaded;
  // A failed read or one of another length may have left bytes in loaded, so it is put back to 0.
  // Otherwise the stored number is returned as it is, not reduced to 1.
  if (read(key, TEXT("LM Loaded"), &loaded, &length) != ERROR_SUCCESS || length != sizeof loaded) loaded = 0;
  closeKey(key);
  return loaded;
}

BOOL WINAPI GetCardCounts(LPCTSTR printer, CardCounts* counts) {
  if (!printer || !counts) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HKEY key = openKey(printer, TEXT("PrinterStatus\\CardCount"));
  if (!key) {
    SetCustomerLastError(0x57);
    return FALSE;
  }
  // Read into our own buffer so that a failed read leaves the caller's alone.
  CardCounts read_{};
  // The local struct starts zeroed, so a stored value shorter than it leaves the remaining counts
  // at 0.
  DWORD length = sizeof read_;
  const LONG rc = read(key, TEXT("Card Counts"), &read_, &length);
  closeKey(key);
  if (rc != ERROR_SUCCESS) {
    SetCustomerLastError(0x57);
    return FALSE;
  }
  *counts = read_;
  return TRUE;
}

// A non-zero PollingState decides alone and gives state 2. Otherwise PollingStatus of the
// CommStatus key is translated. The state is set to 1 before the first key is opened, so a failure
// there leaves a defined value.
BOOL WINAPI MGPR_NAME(GetPrinterPollingState)(LPCTSTR printer, LPDWORD state) {
  if (!printer || !state) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *state = 1;
  HKEY key = openKey(printer, TEXT("PrinterStatus"));
  if (!key) {
    SetCustomerLastError(0x57);
    return FALSE;
  }
  DWORD pollingState = 0;
  LONG last = readDword(key, TEXT("PollingState"), &pollingState);
  closeKey(key);
  if (pollingState != 0) {
    *state = 2;
  } else {
    key = openKey(printer, TEXT("PrinterStatus\\CommStatus"));
    if (!key) {
      SetCustomerLastError(0x57);
      return FALSE;
    }
    DWORD status = 0;
    // Replaces the result of the first read, so the check at the end judges the read that decided
    // the state.
    last = readDword(key, TEXT("PollingStatus"), &status);
    closeKey(key);
    // Status 0 gives state 1, 1 gives 0, 2 gives 3 and 3 gives 4. Status 4 and above keep the 1
    // set at the start.
    static constexpr DWORD kByStatus[] = {1, 0, 3, 4};
    if (status < 4) *state = kByStatus[status];
  }
  if (last != ERROR_SUCCESS) {
    SetCustomerLastError(static_cast<DWORD>(last));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI MGPR_NAME(SetPrinterPollingState)(LPCTSTR printer, BOOL resume) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  HKEY requests = openKey(printer, TEXT("ApplicationRequests\\LMonRequests"));
  if (!requests) {
    SetCustomerLastError(0x57);
    return FALSE;
  }
  // Any non-zero resume asks the monitor to resume, 0 to suspend. A failure code is passed on as
  // the plain last error, without the customer prefix used for the missing key.
  const LONG rc = SendPrinterTextRequest(printer, resume ? TEXT("Resume LM") : TEXT("Suspend LM"), requests);
  closeKey(requests);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI MGPR_NAME(GetPrinterJobs)(LPCTSTR printer, DWORD, LPBYTE buffer, DWORD size, LPDWORD needed,
                                      LPDWORD count) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!needed || !count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Room for two jobs, which also bounds the order array below. If the list cannot be read, the
  // call succeeds with no jobs.
  JobStatusEntry entries[2] = {};
  DWORD jobs = 0;
  if (HKEY key = openKey(printer, TEXT("PrinterStatus\\JobStatus"))) {
    DWORD length = sizeof entries;
    // The division drops an incomplete entry at the end of the value.
    if (read(key, TEXT("Job list"), entries, &length) == ERROR_SUCCESS) jobs = length / sizeof(JobStatusEntry);
    closeKey(key);
  }
  *needed = jobs * sizeof(PrinterJobRecord);
  *count = 0;
  if (size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (size) std::memset(buffer, 0, size);
  // Pointers are put in order instead of the entries. With a single job the first pointer is
  // already right and no comparison is made.
  const JobStatusEntry* order[2] = {&entries[0], &entries[1]};
  if (jobs == 2) {
    // Compares the three words in turn and the job id last: an entry with first word 5 goes before
    // one with 7, whatever the rest holds.
    auto key = [](const JobStatusEntry* e) {
      return std::make_tuple(e->firstWord, e->secondWord, e->thirdWord, static_cast<DWORD>(e->printerJobId));
    };
    // Equal entries keep the second one first.
    if (!(key(&entries[0]) < key(&entries[1]))) std::swap(order[0], order[1]);
  }
  for (DWORD i = 0; i < jobs; ++i) {
    // The record puts the job id second, between the first and second words, unlike the order used
    // for comparing.
    const PrinterJobRecord record{order[i]->firstWord, static_cast<DWORD>(order[i]->printerJobId), order[i]->secondWord,
                                  order[i]->thirdWord};
    std::memcpy(buffer + i * sizeof record, &record, sizeof record);
  }
  *count = jobs;
  return TRUE;
}

BOOL WINAPI MGPR_NAME(GetDriverHelpName)(LPCTSTR printer, LPTSTR buffer, DWORD size, LPDWORD needed) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const DWORD engine = GetEngineType(printer);
  if (engine == kEngineTypeUnknown) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string system = qv::setting("windows.system_dir", "C:\\WINDOWS\\system32");
  std::basic_string<TCHAR> path;
#ifdef UNICODE
  path = qv::widen(system);
#else
  path = system;
#endif
  path += TEXT("\\spool\\drivers\\w32x86\\3\\");
  // A model without a help file name yields the directory alone, ending in a backslash.
  if (const TCHAR* help = GetModelHelpFileName<TCHAR>(engine)) path += help;
  *needed = static_cast<DWORD>((path.size() + 1) * sizeof(TCHAR));
  // The size is in bytes and includes the terminator. It is checked before the buffer, so a call
  // with a null buffer and size 0 learns what is needed.
  if (size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(buffer, path.c_str(), *needed);
  return TRUE;
}

BOOL WINAPI MGPR_NAME(DisplayErrors)(LPCTSTR printer, DWORD display) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  HKEY key = openKey(printer, TEXT("StatusMonitorOptions"));
  if (!key) return FALSE;
  // Stores the caller's number unchanged; it is not reduced to 0 or 1.
  const LONG result = writeDword(key, TEXT("DisplayErrors"), display);
  closeKey(key);
  if (result != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(result));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI OpenWinPrinter(LPCTSTR printer, LPHANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *handle = openAllAccess(printer);
  // On failure the caller's handle has been set to nullptr, so no old value is left in it.
  return *handle != nullptr;
}

BOOL WINAPI CloseWinPrinter(HANDLE handle) { return handle ? ClosePrinter(handle) : FALSE; }

BOOL WINAPI LoadLanguageMonitor(LPCTSTR printer) {
  HANDLE handle = openAllAccess(printer);
  if (!handle) return FALSE;
  BYTE buffer[256] = {};
  DWORD type = 0, needed = 0;
  // The read itself makes the spooler load the monitor; the answer is not used.
  getPrinterData(handle, TEXT("Wake up LM"), &type, buffer, sizeof buffer, &needed);
  // TRUE tells that the printer was opened and closed again, not that the monitor was loaded.
  // IsLanguageMonitorLoaded reads the flag for that.
  return ClosePrinter(handle);
}

// Clears the halt under the print processor's status key. Returns 1 only when the write succeeded.
DWORD WINAPI ResumePrintProcessor(LPCTSTR printer) {
  if (!printer) return 0;
  HKEY key = openKey(printer, TEXT("PrintProcessorStatus"));
  if (!key) return 0;
  const LONG result = setHalt(key, 0);
  closeKey(key);
  // The halt stays when the write fails: the caller must not read success.
  if (result != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(result));
    return 0;
  }
  return 1;
}

// Requests the halt first and then waits until CardSenderBusy reads 0. The other order would let
// new work begin between the check and the halt.
BOOL WINAPI PausePrintProcessor(LPCTSTR printer) {
  if (!printer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  haltPrintProcessor(printer);
  HKEY key = openKey(printer, TEXT("PrintProcessorStatus"));
  if (!key) return FALSE;
  // An auto-reset event, so each wait that it ends also clears it for the next pass. If it cannot
  // be created, the loop falls back to plain sleeping.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const DWORD recheck = qv::unsignedSetting("printer.pause_recheck_ms", 2000, 1);
  const DWORD limit = qv::unsignedSetting("printer.pause_wait_ms", 300000);
  const ULONGLONG start = GetTickCount64();
  BOOL stopped = TRUE;
  for (;;) {
    DWORD busy = 0;
    // A value that cannot be read counts as not busy and ends the wait as a success.
    if (readDword(key, TEXT("CardSenderBusy"), &busy) != ERROR_SUCCESS || busy == 0) break;
    // Give up rather than hang when the print processor never answers.
    if (limit != INFINITE && GetTickCount64() - start >= limit) {
      stopped = FALSE;
      break;
    }
    // Registered anew on each pass. A change that falls between the read above and this call is
    // still noticed, because the wait ends after recheck milliseconds at the latest.
    if (event) notify(key, event);
    if (event)
      WaitForSingleObject(event, recheck);
    else
      Sleep(recheck);
  }
  if (event) CloseHandle(event);
  closeKey(key);
  // Set after the handles are closed, so that closing cannot replace it. A timeout does not
  // withdraw the halt; ResumePrintProcessor clears it.
  if (!stopped) SetLastError(ERROR_TIMEOUT);
  return stopped;
}

INT_PTR WINAPI OpenWebsite(LPCTSTR printer, DWORD, DWORD) {
  // One zeroed element more than the query may fill, which ends a stored address that lacks its
  // terminator.
  TCHAR url[kSuppliesUrlBytes / sizeof(TCHAR) + 1] = {};
  LONG error = 0;
  HKEY key = openDriverData(printer, &error);
  if (key) {
    DWORD type = 0, length = kSuppliesUrlBytes;
    error = RegQueryValueEx(key, TEXT("Supplies Url"), nullptr, &type, reinterpret_cast<LPBYTE>(url), &length);
    // A value of another type is treated like a missing one and leads to the configured page.
    if (error == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) error = ERROR_INVALID_DATA;
    RegCloseKey(key);
  }
  if (error != ERROR_SUCCESS) {
    // A printer without its own address falls back to the configured page.
    const std::string fallback = qv::setting("printer.supplies_url", "");
    // The fallback has to leave room for its terminator. If it is empty or too long, the error of
    // the first lookup is returned and nothing is opened.
    if (fallback.empty() || fallback.size() >= kSuppliesUrlBytes / sizeof(TCHAR)) return error;
    std::copy(fallback.begin(), fallback.end(), url);
    // A rejected value may have left its own characters in url, so the end has to be written
    // explicitly.
    url[fallback.size()] = 0;
  }
  // An address stored as an empty string opens nothing and does not lead to the configured page.
  if (url[0] == 0) return 0;
  return reinterpret_cast<INT_PTR>(ShellExecute(nullptr, TEXT("open"), url, nullptr, nullptr, SW_SHOWNORMAL));
}

}  // extern "C"
