// What the printer-side driver components (language monitor, print
// processor, driver) serve and keep current, by name and layout. The
// libraries rely on exactly these; everything else about the components is
// their own. C++ only, unlike the clients' headers qav.h, VLTDiff.h and
// VLTMGPR.h, which are C as well.
#pragma once

#include <win32/types.h>

#include <cstddef>
#include <cstdint>

namespace qav::side {

// ---------------------------------------------------------------- requests keys
// Served by the language monitor: commands, text requests, the ribbon query.
inline constexpr char16_t kLMonRequests[] = u"ApplicationRequests\\LMonRequests";
inline constexpr char kLMonRequestsA[] = "ApplicationRequests\\LMonRequests";
// Served by the print processor: "Clear PP errors".
inline constexpr char16_t kPPRequests[] = u"ApplicationRequests\\PPRequests";
inline constexpr char kPPRequestsA[] = "ApplicationRequests\\PPRequests";

// Values of one request subkey.
inline constexpr char16_t kRequestData[] = u"RequestData";
inline constexpr char16_t kRequestProcessed[] = u"RequestProcessed";
inline constexpr char16_t kRequestName[] = u"RequestName";
inline constexpr char16_t kReturnValues[] = u"ReturnValues";
inline constexpr char16_t kDefaultRequestName[] = u"Test";

// Text requests (class and command 0xFF, no data; the text is the name).
inline constexpr char16_t kClearLmErrors[] = u"Clear LM errors";
inline constexpr char16_t kResumeLm[] = u"Resume LM";
inline constexpr char16_t kSuspendLm[] = u"Suspend LM";
inline constexpr char16_t kClearPrinterWarning[] = u"Clear Printer warning";
inline constexpr char16_t kClearPpErrors[] = u"Clear PP errors";

// ---------------------------------------------------------------- request header
// The 9 bytes in front of the data of every request the interface library
// posts: parameter (little-endian), class, command, flag, two zero bytes.
inline constexpr std::size_t kRequestHeaderBytes = 9;
inline constexpr BYTE kClassCommand = 1;
inline constexpr BYTE kClassQuery = 2;
inline constexpr BYTE kClassText = 0xFF;
inline constexpr BYTE kCommandText = 0xFF;
inline constexpr DWORD kAllJobs = 0xFFFFFFFFu;
// The ribbon query: class 2, command 10; answered in "Ribbon Info" before
// the request is marked processed.
inline constexpr BYTE kQueryRibbon = 10;

struct RequestHeader {
  DWORD parameter = 0;
  BYTE requestClass = 0;
  BYTE command = 0;
  BYTE flag = 0;
};

// Reads the header of `data`; false when fewer than 9 bytes came.
inline bool parseRequestHeader(const BYTE* data, std::size_t length, RequestHeader& out) {
  if (!data || length < kRequestHeaderBytes) return false;
  out.parameter = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 | static_cast<DWORD>(data[2]) << 16 |
                  static_cast<DWORD>(data[3]) << 24;
  out.requestClass = data[4];
  out.command = data[5];
  out.flag = data[6];
  return true;
}

// ---------------------------------------------------------------- state keys and values
inline constexpr char16_t kPrinterStatus[] = u"PrinterStatus";
inline constexpr char16_t kLmLoaded[] = u"LM Loaded";  // non-zero once the monitor runs
inline constexpr char16_t kPollingState[] = u"PollingState";
inline constexpr char16_t kCommStatus[] = u"PrinterStatus\\CommStatus";
inline constexpr char16_t kPollingStatus[] = u"PollingStatus";  // 0 to 3
inline constexpr char16_t kJobStatus[] = u"PrinterStatus\\JobStatus";
inline constexpr char16_t kJobList[] = u"Job list";  // at most two 32-byte entries
inline constexpr std::size_t kJobEntryBytes = 32;
inline constexpr std::size_t kMaxJobEntries = 2;
inline constexpr char16_t kCardCount[] = u"PrinterStatus\\CardCount";
inline constexpr char16_t kCardCounts[] = u"Card Counts";  // 60 bytes
inline constexpr std::size_t kCardCountsBytes = 60;
inline constexpr char16_t kPhotocellStatusKey[] = u"PrinterStatus\\PhotocellStatus";
inline constexpr char16_t kPhotocellStatus[] = u"Photocell Status";  // 8 bytes
inline constexpr std::size_t kPhotocellStatusBytes = 8;
inline constexpr char16_t kErrorStatus[] = u"PrinterStatus\\ErrorStatus";
inline constexpr char16_t kLmStatus[] = u"PrinterStatus\\LmStatus";
inline constexpr char16_t kPpStatus[] = u"PrinterStatus\\PPStatus";
inline constexpr char16_t kErrors[] = u"Errors";
inline constexpr std::size_t kMonitorErrorEntryBytes = 16;
inline constexpr char16_t kConfigurationStatus[] = u"PrinterStatus\\ConfigurationStatus";
inline constexpr char16_t kRibbonInfo[] = u"Ribbon Info";
inline constexpr std::size_t kRibbonInfoBytes = 27;
inline constexpr std::size_t kRibbonStatusOffset = 1;
inline constexpr char16_t kPrintProcessorStatus[] = u"PrintProcessorStatus";
inline constexpr char16_t kHalt[] = u"Halt";
inline constexpr char16_t kCardSenderBusy[] = u"CardSenderBusy";
inline constexpr char16_t kStatusMonitorOptions[] = u"StatusMonitorOptions";
inline constexpr char16_t kDisplayErrors[] = u"DisplayErrors";

// ---------------------------------------------------------------- spooler side
// The print processor's name, compared upper-cased.
inline constexpr char16_t kPrintProcessorName[] = u"VLT PRINT PROCESSOR";
// Printer-data reads the components answer.
inline constexpr char16_t kWakeUpLm[] = u"Wake up LM";
inline constexpr char16_t kDirectMode[] = u"DirectMode";
inline constexpr char16_t kSpoolMode[] = u"SpoolMode";
inline constexpr char16_t kReadPort[] = u"ReadPort";

// Driver data of the printer and its persistent subkey.
inline constexpr char16_t kEngineType[] = u"QLG_EngineType";
inline constexpr char16_t kDriverClass[] = u"DriverClass";
inline constexpr char16_t kCleaningFrequency[] = u"Cleaning Frequency";
inline constexpr char16_t kSuppliesUrl[] = u"Supplies Url";
inline constexpr char16_t kOptionStationType[] = u"OptionStation\\Type";
inline constexpr char16_t kOptionStation1[] = u"Option Station 1";
inline constexpr char16_t kOptionStation2[] = u"Option Station 2";

}  // namespace qav::side
