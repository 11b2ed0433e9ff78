// What the spooler's handle table shares with the other spooler sources
// (documents, SetPrinter, the printer-side stand-in). Not a public header.
#pragma once

#include <cstdint>
#include <string>

#include "win32/winspool.h"

namespace qv::spool::detail {

struct HandleView {
  std::uint64_t serial = 0;  // never reused, unlike the handle's address
  std::u16string printer;    // the queue name, or \\server\printer
  HKEY root = nullptr;
  std::u16string key;  // the printer's own key; PrinterDriverData lies below it
  ACCESS_MASK access = 0;
};

bool viewHandle(HANDLE h, HandleView& out);

// Called by ClosePrinter once the handle has left the table.
void handleClosed(std::uint64_t serial, const std::u16string& printer);

// A printer-data read that the printer side may answer. Sets `handled` when
// it did; the result and outputs then follow GetPrinterData's rules.
DWORD printerSideRead(const HandleView& h, const std::u16string& value, LPDWORD type, LPBYTE data, DWORD size,
                      LPDWORD needed, bool& handled);

}  // namespace qv::spool::detail
