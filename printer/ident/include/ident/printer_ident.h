// Printer identification: engine family, driver class, model rows, user
// language and the system tests. Built into the state store (for its printer
// key paths) and into the status interface.
//
// String functions come as overloads for WCHAR and CHAR so that code written
// with TCHAR picks the right one; narrow strings are Latin-1.
#pragma once

#include <win32/advapi32.h>
#include <win32/kernel32.h>
#include <win32/winnls.h>
#include <win32/winspool.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Longest printer name, server, printer part or key path that we build;
// path buffers of callers hold one more for the terminator.
constexpr std::size_t kMaxPrinterPathChars = 259;

constexpr DWORD kEngineTypeUnknown = 255;
constexpr DWORD kDefaultDriverClass = 5;

struct ModelComponentRow {
  DWORD engineType;
  const char* modelName;
  const char* helpFileNT;
  const char* helpFile9x;
  DWORD cleaningFrequency;
  DWORD cleaningWarning;
};

const ModelComponentRow* FindModelTableRow(DWORD engineType);
// NT-family help file on NT, the other one otherwise; nullptr without a row.
template <class Ch>
const Ch* GetModelHelpFileName(DWORD engineType);
template <>
const CHAR* GetModelHelpFileName<CHAR>(DWORD engineType);
template <>
const WCHAR* GetModelHelpFileName<WCHAR>(DWORD engineType);
DWORD GetModelCleaningFrequency(DWORD engineType);
DWORD GetModelCleaningWarning(DWORD engineType);

// Each test is made once per process, once the version could be read.
BOOL IsWinNT();
BOOL IsWinNT5OrLater();
BOOL IsWinNT6OrLater();

// "\\server\printer": copies the server (serverSize characters with the
// terminator) and, when printerPart is given and wantPrinter set, the part
// after the backslashes that follow the server. FALSE when the name is not
// of that form or a part does not fit its buffer; nothing is truncated.
BOOL SplitUncName(const WCHAR* name, WCHAR* server, std::size_t serverSize, WCHAR* printerPart,
                  std::size_t printerPartSize, BOOL wantPrinter);
BOOL SplitUncName(const CHAR* name, CHAR* server, std::size_t serverSize, CHAR* printerPart,
                  std::size_t printerPartSize, BOOL wantPrinter);

// True for the registry form of a GUID, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool IsGuidString(std::u16string_view text);

// Reads "GuidPrinter" of the user's connection key; TRUE only for a value
// shaped like a GUID that fits the buffer (bufferBytes in bytes).
BOOL GetConnectionGuidPrinter(const WCHAR* server, const WCHAR* printerPart, WCHAR* buffer, DWORD bufferBytes);
BOOL GetConnectionGuidPrinter(const CHAR* server, const CHAR* printerPart, CHAR* buffer, DWORD bufferBytes);

// Key below HKEY_LOCAL_MACHINE where the driver data of a connection is
// kept on this system; empty when the name is no connection or too long.
std::optional<std::u16string> ConnectionDriverDataKeyPath(std::u16string_view printerName);

DWORD GetEngineTypeEx(const WCHAR* printerName, BOOL strict);
DWORD GetEngineTypeEx(const CHAR* printerName, BOOL strict);
DWORD GetEngineType(const WCHAR* printerName);
DWORD GetEngineType(const CHAR* printerName);
DWORD GetEngineTypeFromPrinterData(HANDLE printer);
DWORD GetEngineTypeFromServerKey(const WCHAR* printerName);
DWORD GetEngineTypeFromServerKey(const CHAR* printerName);
DWORD GuessEngineTypeFromModel(const WCHAR* printerName);
DWORD GuessEngineTypeFromModel(const CHAR* printerName);

// Writes the connection name that reaches the printer into buffer
// (bufferChars with the terminator); the name itself when nothing matches.
// FALSE when even that does not fit.
BOOL ResolveConnectionName(const WCHAR* printerName, WCHAR* buffer, std::size_t bufferChars);
BOOL ResolveConnectionName(const CHAR* printerName, CHAR* buffer, std::size_t bufferChars);

DWORD GetDriverClass(const WCHAR* printerName);
DWORD GetDriverClass(const CHAR* printerName);
BOOL WriteDriverClass(const WCHAR* printerName, DWORD driverClass);
BOOL WriteDriverClass(const CHAR* printerName, DWORD driverClass);

// The languages the message library carries; 0 leaves the choice to it.
WORD MapUserLangId(WORD langId);
WORD GetMappedUserLangId();

namespace qv::printer {

std::u16string_view view(const WCHAR* text);

// "System\CurrentControlSet\Control\Print\Printers\" + name, or nothing when
// the name is empty, holds a backslash or the path would exceed the bound.
std::optional<std::u16string> localPrinterKeyPath(std::u16string_view printerName);

// The client-side rendering copy of a connection's printer (NT 6 and
// later): server and "GuidPrinter", or the printer part without one.
std::optional<std::u16string> clientSideRenderingKeyPath(std::u16string_view printerName);

// Server and printer part of a connection name; nothing when the name is
// not one, a part is too long, or the printer part holds a backslash.
struct ConnectionParts {
  std::u16string server;
  std::u16string printer;
};
std::optional<ConnectionParts> connectionParts(std::u16string_view printerName);

// True for two backslashes followed by a server.
bool isConnectionName(std::u16string_view printerName);

}  // namespace qv::printer
