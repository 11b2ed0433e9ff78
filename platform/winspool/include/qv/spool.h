// Setting up printers without a driver installer: local queues and
// per-user connections, as the spooler lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/winspool.h"

namespace qv::spool {

// One value of a printer's PrinterDriverData.
struct DriverValue {
  std::u16string name;
  DWORD type = REG_BINARY;
  std::vector<BYTE> data;
};
DriverValue dwordValue(std::u16string name, DWORD value);
DriverValue stringValue(std::u16string name, std::u16string_view text);  // REG_SZ with its terminator

struct LocalPrinter {
  std::u16string name;
  std::u16string port = u"USB001:";
  std::u16string driver;
  std::u16string shareName;  // empty: not shared
  std::u16string printProcessor = u"winprint";
  DWORD attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL;
  std::vector<DriverValue> driverData;
};

// A connection of the current user to \\server\printer. guidPrinter empty:
// the connection carries no "GuidPrinter" and the server cache is keyed by
// the printer part.
struct Connection {
  std::u16string server;       // without backslashes
  std::u16string printer;      // the printer part
  std::u16string shareName;    // empty: the printer part
  std::u16string guidPrinter;  // e.g. u"{6F1E...}"
  DWORD attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_NETWORK;
  std::vector<DriverValue> driverData;
};

// Results are Win32 error codes. Adding replaces a printer of the same name.
LONG addPrinter(const LocalPrinter& printer);
LONG addPrinter(std::u16string_view name, const std::vector<DriverValue>& driverData = {});
LONG deletePrinter(std::u16string_view name);
LONG addConnection(const Connection& connection);
LONG deleteConnection(std::u16string_view server, std::u16string_view printer);

// Registry path (below HKEY_LOCAL_MACHINE) of a connection's server cache
// entry for the system version in force, without "\PrinterDriverData".
std::u16string connectionCachePath(std::u16string_view server, std::u16string_view printerOrGuid);

// ---------------------------------------------------------------- test stand-in
// The driver's printer-side components are not part of this system. A test
// installs a stand-in for them in its own process to answer what they would:
// printer-data reads of the names in printerSideValueNames(), the documents
// an application sends, and the bytes the printer sends back. Its calls come
// on the callers' threads, outside the spooler's locks.

struct Document {
  std::u16string name, outputFile, datatype;  // as the application gave them
  bool channel = false;                       // started with DI_CHANNEL (straight to the port)
  std::vector<BYTE> bytes;
};

class PrinterSide {
 public:
  virtual ~PrinterSide() = default;
  // One read of a printer-data value that the printer side answers; nullopt
  // leaves it to the printer's stored data. An answer the caller's buffer
  // cannot hold is kept for that handle's next read of the name, so size
  // queries use nothing up.
  virtual std::optional<std::vector<BYTE>> answer(std::u16string_view printer, std::u16string_view valueName) {
    return std::nullopt;
  }
  // A document ended with EndDocPrinter (or by closing its handle).
  virtual void printed(std::u16string_view printer, const Document& document) {}
  // ReadPrinter: at most `max` bytes that the printer sent back.
  virtual std::vector<BYTE> readBack(std::u16string_view printer, std::size_t max) { return {}; }
};

// "Wake up LM", "DirectMode", "SpoolMode" and "ReadPort".
const std::vector<std::u16string>& printerSideValueNames();

// Installs the stand-in for every printer of this process; nullptr removes it.
void setPrinterSide(std::shared_ptr<PrinterSide> side);

}  // namespace qv::spool
