// Shared by the sources of the interface library: TCHAR-neutral calls into
// the state store and the spooler wrappers, and the helpers of every export.
#pragma once

#include <diff/VLTDiff.h>
#include <msgproc/VLTMGPR.h>
#include <ident/printer_ident.h>
#include <qav/qav.h>
#include <win32/advapi32.h>
#include <win32/shellapi.h>
#include <win32/winspool.h>

#include <cstddef>
#include <vector>

namespace mgpr {

// The state store and spooler wrappers by argument type, so that one
// source serves both builds.
inline HKEY openKey(const WCHAR* p, const WCHAR* sub) { return OpenQAVKeyW(p, sub); }
inline HKEY openKey(const CHAR* p, const CHAR* sub) { return OpenQAVKeyA(p, sub); }
inline void closeKey(HKEY key) {
#ifdef UNICODE
  CloseQAVKeyW(key);
#else
  CloseQAVKeyA(key);
#endif
}
inline LONG read(HKEY k, const WCHAR* n, void* b, DWORD* l) { return qav_readW(k, n, b, l); }
inline LONG read(HKEY k, const CHAR* n, void* b, DWORD* l) { return qav_readA(k, n, b, l); }
inline LONG readDword(HKEY k, const WCHAR* n, DWORD* v) { return qav_readDWORDW(k, n, v); }
inline LONG readDword(HKEY k, const CHAR* n, DWORD* v) { return qav_readDWORDA(k, n, v); }
inline LONG writeDword(HKEY k, const WCHAR* n, DWORD v) { return qav_writeDWORDW(k, n, v); }
inline LONG writeDword(HKEY k, const CHAR* n, DWORD v) { return qav_writeDWORDA(k, n, v); }
inline LONG notify(HKEY k, HANDLE e) {
#ifdef UNICODE
  return qav_notifyW(k, TRUE, e);
#else
  return qav_notifyA(k, TRUE, e);
#endif
}
inline LONG request(HKEY k, const WCHAR* name, const void* d, DWORD n, void* r, DWORD* rl) {
  return qav_applicationRequestW(k, name, d, n, r, rl);
}
inline LONG request(HKEY k, const CHAR* name, const void* d, DWORD n, void* r, DWORD* rl) {
  return qav_applicationRequestA(k, name, d, n, r, rl);
}
inline LONG setHalt(HKEY k, DWORD halt) {
#ifdef UNICODE
  return SetPrintProcessorHaltW(k, halt);
#else
  return SetPrintProcessorHaltA(k, halt);
#endif
}
inline LONG haltPrintProcessor(const WCHAR* p) { return HaltPrintProcessorW(p); }
inline LONG haltPrintProcessor(const CHAR* p) { return HaltPrintProcessorA(p); }
inline DWORD getPrinterData(HANDLE h, const WCHAR* n, DWORD* t, BYTE* b, DWORD s, DWORD* need) {
  return QLCGetPrinterDataW(h, n, t, b, s, need);
}
inline DWORD getPrinterData(HANDLE h, const CHAR* n, DWORD* t, BYTE* b, DWORD s, DWORD* need) {
  return QLCGetPrinterData(h, n, t, b, s, need);
}

// Stores 0xE0000000 | number as the last error; true when number was 0.
bool SetCustomerLastError(DWORD number);

// Opens the printer with PRINTER_ALL_ACCESS; nullptr when it cannot be.
HANDLE openAllAccess(LPCTSTR printer);
// Engine type read strictly is known and the printer opens with all access.
bool IsSupportedPrinter(LPCTSTR printer);
// The printer's PrinterDriverData key opened for reading (local queues).
HKEY openDriverData(LPCTSTR printer, LONG* error);

// The request packet: 9-byte header, then the data.
std::vector<BYTE> requestPacket(BYTE requestClass, BYTE command, DWORD parameter, const void* data, DWORD dataLength,
                                DWORD flag);

// Errors kept by the language monitor and the print processor, then resume.
DWORD ClearMonitorErrorsAndResume(LPCTSTR printer, const JobStatusEntry* ignored, DWORD ignored2);

BOOL UsesDriverPrintProcessor(LPCTSTR printer);
DWORD GetPrinterRibbonType(LPCTSTR printer);
// Type number for a ribbon status and driver class; the names by type
// (nullptr for types without one).
DWORD ribbonTypeFor(DWORD status, DWORD driverClass);
const TCHAR* ribbonName(DWORD type);

enum class InsertKind : BYTE {
  None,
  OptionStation1,
  OptionStation2,
  IS01206,
  PR01715,
  DM00762,
  PR01705,
  SuppliesUrl,
  RibbonName,
};

// The error table: code text, code, insert and clear action (0: none).
struct ErrorTableEntry {
  char text[10];
  DWORD code;
  InsertKind insert;
  DWORD clearAction;
};
// The row of `code`, or the all-zero row that ends the table.
const ErrorTableEntry* FindErrorTableRow(DWORD code);
std::size_t ErrorTableSize();
std::size_t StatusTableSize();
// The first status-table row's code for group and value; 0 when none.
DWORD LookupErrorCode(DWORD group, DWORD value);
// Keeps the codes of smallest priority, then of smallest second priority.
void FilterByPriority(std::vector<DWORD>& codes);
std::vector<DWORD> CollectPrinterErrors(LPCTSTR printer);
BOOL IsCleaningDue(LPCTSTR printer);

// Frees the message library the error queries keep loaded.
void FreeMessageLibrary();

}  // namespace mgpr
