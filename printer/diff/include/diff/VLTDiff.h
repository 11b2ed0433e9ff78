// The spooler wrappers VLTDiff: one way for tools and applications to talk
// to a card printer through the spooler on the NT family and on Windows
// 95/98. On NT the queue is switched between direct and spooled printing,
// and reads from the printer and mode changes travel as printer-data reads
// of "DirectMode", "SpoolMode" and "ReadPort", which the printer-side
// components answer. Narrow forms carry the plain name, wide forms end in W.
#pragma once

#include <win32/kernel32.h>
#include <win32/winspool.h>
#include <win32/winspool_docs.h>

#ifdef __cplusplus
extern "C" {
#endif

// NT: opens with PRINTER_ALL_ACCESS; Windows 95/98: without defaults.
BOOL WINAPI QLCOpenPrinterW(LPCWSTR printerName, LPHANDLE printer);
BOOL WINAPI QLCOpenPrinter(LPCSTR printerName, LPHANDLE printer);

// NT: switches the queue to direct (or back to spooled) printing and reads
// the named printer data as the message to the printer side; Windows
// 95/98: only the read.
BOOL WINAPI QLCSetInteractiveModeW(HANDLE printer, BOOL direct, LPCWSTR valueName);
BOOL WINAPI QLCSetInteractiveMode(HANDLE printer, BOOL direct, LPCSTR valueName);

// The job id, 0 on failure. On NT with `direct` the queue is switched first
// and 1 is stored in *directSet (when given); on Windows 95/98 a direct
// document is started at level 2 with DI_CHANNEL, else at level 1.
DWORD WINAPI QLCStartDocPrinterW(HANDLE printer, DWORD level, LPDOC_INFO_1W docInfo, BOOL direct, LPDWORD directSet);
DWORD WINAPI QLCStartDocPrinter(HANDLE printer, DWORD level, LPDOC_INFO_1A docInfo, BOOL direct, LPDWORD directSet);

// NT: with `restore`, switches the queue back to spooled printing after the
// document ended.
BOOL WINAPI QLCEndDocPrinterW(HANDLE printer, BOOL restore);
BOOL WINAPI QLCEndDocPrinter(HANDLE printer, BOOL restore);

// NT: the answer to a read of "ReadPort". An answer larger than the buffer
// gives FALSE with ERROR_INSUFFICIENT_BUFFER, 0 bytes and a zeroed buffer;
// it stays with the handle for a read with room for it.
BOOL WINAPI QLCReadPrinterW(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD bytesRead);
BOOL WINAPI QLCReadPrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD bytesRead);

// A Win32 error code. NT: a value the printer does not have is created
// empty (REG_BINARY) and ERROR_FILE_NOT_FOUND given; so is an empty answer.
DWORD WINAPI QLCGetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE buffer, DWORD size,
                                LPDWORD needed);
DWORD WINAPI QLCGetPrinterData(HANDLE printer, LPCSTR valueName, LPDWORD type, LPBYTE buffer, DWORD size,
                               LPDWORD needed);

#ifdef __cplusplus
}  // extern "C"
#endif
