// The loaded ribbon: the language monitor's ribbon information, and the
// driver's ribbon type numbers and names.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace mgpr {

namespace {

constexpr BYTE kClassQuery = 2;
constexpr BYTE kQueryRibbon = 10;

// Type by status 0 to 32; classes 2 and 8 have their own types for 4, 11, 32.
constexpr DWORD kTypeByStatus[33] = {1,  2,  4,  3,  5,  23, 11, 13, 12, 6,  7,  8,  9,  14, 15, 16, 17,
                                     18, 20, 19, 10, 21, 22, 11, 11, 11, 11, 11, 11, 11, 11, 11, 24};

struct RibbonName {
  DWORD type;
  const TCHAR* name;
};

// Types 5 and 23 share a name. Types 1 and 22 have no row, so ribbonName answers nullptr for them.
constexpr RibbonName kNames[] = {
    {2, TEXT("YMC")},          {3, TEXT("YMCT")},    {4, TEXT("YMCK")},    {5, TEXT("YMCKT")},
    {6, TEXT("YMCKK")},        {7, TEXT("YMCKKT")},  {8, TEXT("YMCKTKT")}, {9, TEXT("YMCTKT")},
    {10, TEXT("YMCKFKT")},     {11, TEXT("K")},      {12, TEXT("KT")},     {13, TEXT("TONAL")},
    {14, TEXT("Dark Blue")},   {15, TEXT("White")},  {16, TEXT("Red")},    {17, TEXT("Silver")},
    {18, TEXT("Scratch Off")}, {19, TEXT("Gold")},   {20, TEXT("Green")},  {21, TEXT("Holo Fleck")},
    {23, TEXT("YMCKT")},       {24, TEXT("YMCKTK")}, {25, TEXT("YMCKOP")}, {26, TEXT("YMCKOP-K")},
    {27, TEXT("YMCKOP-KOP")},
};

}  // namespace

// Only the low byte of the status counts. Status 4 gives type 5 (YMCKT) in most classes but 25
// (YMCKOP) in classes 2 and 8. Status 0x104 is treated as 4.
DWORD ribbonTypeFor(DWORD status, DWORD driverClass) {
  const DWORD low = status & 0xFF;
  // Keeps the index inside the 33 entries of the table. A larger status is passed through as its
  // own type, for which kNames has no row.
  if (low > 32) return low;
  const bool overlay = driverClass == 2 || driverClass == 8;
  if (overlay) {
    if (low == 4) return 25;
    if (low == 11) return 27;
    if (low == 32) return 26;
  }
  return kTypeByStatus[low];
}

const TCHAR* ribbonName(DWORD type) {
  for (const RibbonName& entry : kNames)
    if (entry.type == type) return entry.name;
  return nullptr;
}

BOOL UsesDriverPrintProcessor(LPCTSTR printer) {
  if (!printer) return FALSE;
  HANDLE handle = nullptr;
  if (!OpenPrinter(const_cast<LPTSTR>(printer), &handle, nullptr)) return FALSE;
  BOOL uses = FALSE;
  DWORD needed = 0;
  // Asks for the size only: with no buffer the call fails but fills in needed.
  GetPrinter(handle, 2, nullptr, 0, &needed);
  if (needed >= sizeof(PRINTER_INFO_2)) {
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, needed);
    if (block) {
      auto* info = static_cast<PRINTER_INFO_2*>(static_cast<void*>(block));
      if (GetPrinter(handle, 2, reinterpret_cast<LPBYTE>(info), needed, &needed) && info->pPrintProcessor) {
        static constexpr TCHAR kDriver[] = TEXT("VLT PRINT PROCESSOR");
        const TCHAR* name = info->pPrintProcessor;
        std::size_t i = 0;
        // Compares without regard to ASCII case by raising the queue's name to capitals, as
        // kDriver is written in them. The loop stops at the first difference or at the end of
        // either name.
        for (; name[i] && kDriver[i]; ++i) {
          TCHAR c = name[i];
          if (c >= 'a' && c <= 'z') c = static_cast<TCHAR>(c - 0x20);
          if (c != kDriver[i]) break;
        }
        // Both names must have ended together. "VLT PRINT" ends early and leaves kDriver
        // unfinished, so it does not match.
        uses = name[i] == 0 && kDriver[i] == 0;
      }
      LocalFree(block);
    }
  }
  ClosePrinter(handle);
  return uses;
}

// 0 means the ribbon could not be read. It cannot be mistaken for a type, since ribbonTypeFor maps
// status 0 to 1 and has no result of 0. The status is the second byte of the ribbon information.
DWORD GetPrinterRibbonType(LPCTSTR printer) {
  BYTE info[MGPR_RIBBON_INFO_BYTES] = {};
  if (!MGPR_NAME(GetRibbonStatus)(printer, info)) return 0;
  return MGPR_NAME(GetRibbonTypeFromHifStatus)(printer, info[1]);
}

}  // namespace mgpr

using namespace mgpr;

extern "C" {

// Asks the language monitor to query the ribbon, then reads the value kept under the configuration
// status. The buffer must hold MGPR_RIBBON_INFO_BYTES.
BOOL WINAPI MGPR_NAME(GetRibbonStatus)(LPCTSTR printer, LPBYTE ribbonInfo) {
  if (!UsesDriverPrintProcessor(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!ribbonInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The request is best effort: a missing key or a failed request does not stop the read below,
  // which alone decides the result.
  if (HKEY requests = openKey(printer, TEXT("ApplicationRequests\\LMonRequests"))) {
    const std::vector<BYTE> packet = requestPacket(kClassQuery, kQueryRibbon, 0, nullptr, 0, 0);
    // The cast chooses the overload of request; a bare nullptr would fit both the wide and the
    // narrow one.
    request(requests, static_cast<LPCTSTR>(nullptr), packet.data(), static_cast<DWORD>(packet.size()), nullptr,
            nullptr);
    closeKey(requests);
  }
  // Stands for the case where the status key cannot be opened, so that it ends in the same error
  // as a failed read.
  LONG rc = ERROR_FILE_NOT_FOUND;
  if (HKEY status = openKey(printer, TEXT("PrinterStatus\\ConfigurationStatus"))) {
    // Read into our own buffer: a value too long for 27 bytes leaves the caller's untouched.
    BYTE info[MGPR_RIBBON_INFO_BYTES] = {};
    DWORD length = sizeof info;
    rc = read(status, TEXT("Ribbon Info"), info, &length);
    closeKey(status);
    // Copies the full length even when the stored value was shorter; the bytes it did not fill are
    // 0.
    if (rc == ERROR_SUCCESS) std::memcpy(ribbonInfo, info, sizeof info);
  }
  if (rc == ERROR_SUCCESS) return TRUE;
  SetLastError(MGPR_ERROR_DATA_MISSING);
  return FALSE;
}

// Without a printer the default driver class decides, so a status can be translated with no queue
// at hand.
DWORD WINAPI MGPR_NAME(GetRibbonTypeFromHifStatus)(LPCTSTR printer, DWORD status) {
  const DWORD driverClass = printer ? GetDriverClass(printer) : kDefaultDriverClass;
  return ribbonTypeFor(status, driverClass);
}

}  // extern "C"
