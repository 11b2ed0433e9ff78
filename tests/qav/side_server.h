// A stand-in for the printer-side components in tests: serves a printer's
// requests keys as the language monitor and the print processor do, in its
// own process, until told to stop.
#pragma once

#include <qav/printer_side.h>
#include <qav/qav.h>

#include <cstring>
#include <string>
#include <vector>

#include "qav/proc.h"

namespace qavtest {

// Request names with a fixed answer, beside the commands and texts.
inline constexpr char16_t kEcho[] = u"Echo";      // answers with the request's data
inline constexpr char16_t kDword5[] = u"Dword5";  // answers REG_DWORD 5
inline constexpr char16_t kBig[] = u"Big";        // answers 64 bytes
inline constexpr char16_t kIgnore[] = u"Ignore";  // never marked processed
inline constexpr BYTE kRibbonStatus = 0x42;

struct ServerState {
  HKEY printerStatus = nullptr;
  HKEY configuration = nullptr;
  HKEY lmStatus = nullptr;
  HKEY ppStatus = nullptr;
};

inline std::u16string readName(HKEY request) {
  // Room for the 260 bytes a server reads and a terminator after them.
  WCHAR name[QAV_REQUEST_NAME_CHARS / sizeof(WCHAR) + 1] = {};
  DWORD size = QAV_REQUEST_NAME_CHARS;
  if (qav_readW(request, qav::side::kRequestName, name, &size) != ERROR_SUCCESS) return {};
  return name;
}

inline std::vector<BYTE> readData(HKEY request) {
  std::vector<BYTE> data(4096);
  DWORD size = static_cast<DWORD>(data.size());
  if (qav_readW(request, qav::side::kRequestData, data.data(), &size) != ERROR_SUCCESS) return {};
  data.resize(size);
  return data;
}

inline void WINAPI serveRequest(HKEY request, LPVOID user) {
  namespace side = qav::side;
  auto* state = static_cast<ServerState*>(user);
  const std::u16string name = readName(request);
  const std::vector<BYTE> data = readData(request);
  if (name == kIgnore) return;
  side::RequestHeader header;
  if (name == kEcho) {
    qav_setAppReqReturnW(request, data.data(), static_cast<DWORD>(data.size()));
  } else if (name == kDword5) {
    qav_setAppReqReturnDWORDW(request, 5);
  } else if (name == kBig) {
    std::vector<BYTE> big(64, 0x5A);
    qav_setAppReqReturnW(request, big.data(), static_cast<DWORD>(big.size()));
  } else if (name == side::kClearLmErrors) {
    qav_deleteW(state->lmStatus, side::kErrors);
  } else if (name == side::kClearPpErrors) {
    qav_deleteW(state->ppStatus, side::kErrors);
  } else if (name == side::kResumeLm || name == side::kSuspendLm) {
    qav_writeDWORDW(state->printerStatus, side::kPollingState, name == side::kSuspendLm ? 1 : 0);
  } else if (side::parseRequestHeader(data.data(), data.size(), header)) {
    if (header.requestClass == side::kClassQuery && header.command == side::kQueryRibbon) {
      BYTE info[side::kRibbonInfoBytes] = {};
      info[side::kRibbonStatusOffset] = kRibbonStatus;
      qav_writeW(state->configuration, side::kRibbonInfo, info, sizeof info);
    } else if (header.requestClass == side::kClassCommand) {
      // Commands answer with their command byte and parameter.
      qav_setAppReqReturnDWORDW(request, header.command + header.parameter * 0x100u);
    }
  }
  qav_setAppReqProcessedW(request);
}

// Runs the server loop of `printer` in the calling (child) process.
inline void servePrinter(const char16_t* printer, Signal& ready, Signal& stop) {
  namespace side = qav::side;
  HKEY lmon = OpenQAVKeyW(printer, side::kLMonRequests);
  HKEY pp = OpenQAVKeyW(printer, side::kPPRequests);
  ServerState state;
  state.printerStatus = OpenQAVKeyW(printer, side::kPrinterStatus);
  state.configuration = OpenQAVKeyW(printer, side::kConfigurationStatus);
  state.lmStatus = OpenQAVKeyW(printer, side::kLmStatus);
  state.ppStatus = OpenQAVKeyW(printer, side::kPpStatus);
  ASSERT_TRUE(lmon && pp && state.printerStatus && state.configuration && state.lmStatus && state.ppStatus);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(qav_writeDWORDW(state.printerStatus, side::kLmLoaded, 1), ERROR_SUCCESS);
  ready.post();
  while (!stop.wait(0)) {
    ResetEvent(event);
    qav_notifyW(lmon, TRUE, event);
    qav_notifyW(pp, TRUE, event);
    qav_processAllRequestsW(lmon, serveRequest, &state);
    qav_processAllRequestsW(pp, serveRequest, &state);
    WaitForSingleObject(event, 50);
  }
  CloseHandle(event);
  for (HKEY key : {lmon, pp, state.printerStatus, state.configuration, state.lmStatus, state.ppStatus})
    CloseQAVKeyW(key);
}

// Subkeys below `key`, by name.
inline std::vector<std::u16string> subkeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[260];
    DWORD chars = 260;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace qavtest
