// Documents, reading back from the printer and changing a printer's
// settings: the spooler calls a card printer's tools use besides the
// printer list of winspool.h.
#pragma once

#include "win32/winspool.h"

#ifndef ERROR_INVALID_PRINTER_STATE
#define ERROR_INVALID_PRINTER_STATE 1906L
#endif
#ifndef ERROR_SPL_NO_STARTDOC
#define ERROR_SPL_NO_STARTDOC 3003L
#endif

// DOC_INFO_2 dwMode: send the data straight to the port (Windows 95/98).
#define DI_CHANNEL 1u

typedef struct _DOC_INFO_1A {
  LPSTR pDocName;
  LPSTR pOutputFile;
  LPSTR pDatatype;
} DOC_INFO_1A, *PDOC_INFO_1A, *LPDOC_INFO_1A;

typedef struct _DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
} DOC_INFO_1W, *PDOC_INFO_1W, *LPDOC_INFO_1W;

typedef struct _DOC_INFO_2A {
  LPSTR pDocName;
  LPSTR pOutputFile;
  LPSTR pDatatype;
  DWORD dwMode;
  DWORD JobId;
} DOC_INFO_2A, *PDOC_INFO_2A, *LPDOC_INFO_2A;

typedef struct _DOC_INFO_2W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
  DWORD dwMode;
  DWORD JobId;
} DOC_INFO_2W, *PDOC_INFO_2W, *LPDOC_INFO_2W;

#ifdef __cplusplus
extern "C" {
#endif

// Level 5 only, Command 0: changes the printer's Attributes (the local and
// network bits stay as they are). Needs PRINTER_ACCESS_ADMINISTER.
BOOL WINAPI SetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command);
BOOL WINAPI SetPrinterA(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command);

// One document at a time per handle. Level 1; level 2 (DOC_INFO_2) only on
// the Windows 95/98 personality. Gives the job id, 0 on failure.
DWORD WINAPI StartDocPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo);
DWORD WINAPI StartDocPrinterA(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo);
BOOL WINAPI WritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten);
BOOL WINAPI EndDocPrinter(HANDLE hPrinter);

// What the printer sent back, up to cbBuf bytes; TRUE with 0 bytes when
// there is nothing. ERROR_NOT_SUPPORTED when nothing stands in for the
// printer side.
BOOL WINAPI ReadPrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pNoBytesRead);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef UNICODE
typedef DOC_INFO_1W DOC_INFO_1;
typedef DOC_INFO_2W DOC_INFO_2;
#define SetPrinter SetPrinterW
#define StartDocPrinter StartDocPrinterW
#else
typedef DOC_INFO_1A DOC_INFO_1;
typedef DOC_INFO_2A DOC_INFO_2;
#define SetPrinter SetPrinterA
#define StartDocPrinter StartDocPrinterA
#endif
