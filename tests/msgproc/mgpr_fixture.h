// A card printer, a stand-in for its language monitor and print processor
// in a process of its own, and the client calls in another. The sources
// build twice: with UNICODE against VLTMGPRW and without against VLTMGPRA.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <msgproc/VLTMGPR.h>
#include <qav/printer_side.h>
#include <qav/qav.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qav/proc.h"
#include "qv/spool.h"

namespace mgprtest {

// Runs the two sides of a printer's request store in separate processes. MgprTest adds the printer
// from one child, startServer spawns serve in another, and tests make the client calls in further
// children. serve hands the requests on both keys to serveRequest, which answers them and appends
// each to a log file; logged() parses that file back, so the log carries the requests across the
// process boundary. putValue, putDword and getDword reach the store directly, with or without a
// server running.
inline constexpr char16_t kPrinterW[] = u"Card Printer";
inline const TCHAR* const kPrinter = TEXT("Card Printer");

// One request as the stand-in saw it: which key, its name and its data.
struct Logged {
  std::string key;  // "LM" or "PP"
  std::string name;
  std::string data;  // lower-case hex
  bool operator==(const Logged&) const = default;
};

// The three chars hold two digits and the terminator, which is enough for any BYTE: 0x0A gives
// "0a".
inline std::string hex(const std::vector<BYTE>& bytes) {
  std::string text;
  char digits[3];
  for (BYTE b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Narrows each UTF-16 unit to one char, so it is only right for ASCII text.
inline std::string ascii(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct ServerConfig {
  BYTE ribbonStatus = 0x04;
  std::string log;  // file the requests are appended to
};

struct ServerContext {
  HKEY configuration = nullptr;
  HKEY lmStatus = nullptr;
  HKEY ppStatus = nullptr;
  // Not owned; it points at serve's argument, which outlives both contexts.
  const ServerConfig* config = nullptr;
  const char* key = "";
};

inline void WINAPI serveRequest(HKEY request, LPVOID user) {
  namespace side = qav::side;
  auto* ctx = static_cast<ServerContext*>(user);
  // The size passed below counts bytes. The array has one zeroed character beyond it, so the name
  // stays terminated even when the read fills the whole size.
  WCHAR name[QAV_REQUEST_NAME_CHARS / sizeof(WCHAR) + 1] = {};
  DWORD size = QAV_REQUEST_NAME_CHARS;
  qav_readW(request, side::kRequestName, name, &size);
  std::vector<BYTE> data(4096);
  DWORD length = static_cast<DWORD>(data.size());
  // A failed read is handled as empty data, which ends the log line right after the second bar.
  if (qav_readW(request, side::kRequestData, data.data(), &length) != ERROR_SUCCESS) length = 0;
  data.resize(length);
  const std::u16string text = name;
  side::RequestHeader header;
  if (text == side::kClearLmErrors) {
    qav_deleteW(ctx->lmStatus, side::kErrors);
  } else if (text == side::kClearPpErrors) {
    qav_deleteW(ctx->ppStatus, side::kErrors);
  } else if (side::parseRequestHeader(data.data(), data.size(), header)) {
    if (header.requestClass == side::kClassQuery && header.command == side::kQueryRibbon) {
      BYTE info[side::kRibbonInfoBytes] = {};
      info[side::kRibbonStatusOffset] = ctx->config->ribbonStatus;
      // A mark away from the status byte, by which a client test sees that the rest of the block
      // arrived too.
      info[26] = 0x77;
      qav_writeW(ctx->configuration, side::kRibbonInfo, info, sizeof info);
    } else if (header.requestClass == side::kClassCommand) {
      // The command goes into the low byte and the parameter above it: command 2 with parameter 3
      // returns 0x302.
      qav_setAppReqReturnDWORDW(request, header.command + header.parameter * 0x100u);
    }
  }
  // Logged before the request is marked, so the client sees it once it returns.
  const std::string line = std::string(ctx->key) + "|" + ascii(text) + "|" + hex(data) + "\n";
  // Opened anew for each request, so after clearLog the next request creates a fresh file while
  // the server keeps running.
  const int fd = ::open(ctx->config->log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
  // Every path gets here, also for a request that no branch above knows, so its client is not left
  // waiting.
  qav_setAppReqProcessedW(request);
}

inline void serve(const ServerConfig& config, qavtest::Signal& ready, qavtest::Signal& stop) {
  namespace side = qav::side;
  HKEY lmon = OpenQAVKeyW(kPrinterW, side::kLMonRequests);
  HKEY pp = OpenQAVKeyW(kPrinterW, side::kPPRequests);
  HKEY status = OpenQAVKeyW(kPrinterW, side::kPrinterStatus);
  ServerContext lm{OpenQAVKeyW(kPrinterW, side::kConfigurationStatus), OpenQAVKeyW(kPrinterW, side::kLmStatus),
                   OpenQAVKeyW(kPrinterW, side::kPpStatus), &config, "LM"};
  // The copy shares lm's three handles, which is why the loop at the end closes them through lm
  // only.
  ServerContext ppc = lm;
  ppc.key = "PP";
  // On failure this returns before ready is posted.
  ASSERT_TRUE(lmon && pp && status && lm.configuration && lm.lmStatus && lm.ppStatus);
  qav_writeDWORDW(status, side::kLmLoaded, 1);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ready.post();
  while (!stop.wait(0)) {
    // The event is manual-reset, so it is cleared first, then armed, and only then are the
    // requests processed. One that arrives during processing signals the event again and the wait
    // below returns at once.
    ResetEvent(event);
    qav_notifyW(lmon, TRUE, event);
    qav_notifyW(pp, TRUE, event);
    qav_processAllRequestsW(lmon, serveRequest, &lm);
    qav_processAllRequestsW(pp, serveRequest, &ppc);
    // The 50 ms limit also bounds how long a posted stop goes unnoticed.
    WaitForSingleObject(event, 50);
  }
  CloseHandle(event);
  for (HKEY key : {lmon, pp, status, lm.configuration, lm.lmStatus, lm.ppStatus}) CloseQAVKeyW(key);
}

inline std::vector<Logged> readLog(const std::string& path) {
  std::vector<Logged> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // For "LM|Test|00" a is 2 and b is 7, giving "LM", four characters from 3, and the rest from
    // 8. A name must not contain a bar.
    const auto a = line.find('|');
    const auto b = line.find('|', a + 1);
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// A state value written straight into the store.
inline void putValue(const char16_t* keyPath, const char16_t* name, const void* data, DWORD length) {
  HKEY key = OpenQAVKeyW(kPrinterW, keyPath);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qav_writeW(key, name, data, length), ERROR_SUCCESS);
  CloseQAVKeyW(key);
}
inline void putDword(const char16_t* keyPath, const char16_t* name, DWORD value) {
  HKEY key = OpenQAVKeyW(kPrinterW, keyPath);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qav_writeDWORDW(key, name, value), ERROR_SUCCESS);
  CloseQAVKeyW(key);
}
inline bool getDword(const char16_t* keyPath, const char16_t* name, DWORD& value) {
  HKEY key = OpenQAVKeyW(kPrinterW, keyPath);
  if (!key) return false;
  const bool ok = qav_readDWORDW(key, name, &value) == ERROR_SUCCESS;
  CloseQAVKeyW(key);
  return ok;
}

class MgprTest : public qavtest::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // A lost request must fail the test, not hang it.
    setEnv("QV_SETTING_QAV_REQUEST_WAIT_MS", "20000");
    setEnv("QV_SETTING_QAV_REQUEST_RECHECK_MS", "200");
    log_ = (dir_ / "requests.log").string();
  }
  void TearDown() override {
    stopServer();
    ProcessTest::TearDown();
  }

  // The printer's queue, in a child of its own.
  void addPrinter(std::vector<qv::spool::DriverValue> data, std::u16string printProcessor = u"winprint") {
    inChild([&] {
      qv::spool::LocalPrinter p;
      p.name = kPrinterW;
      // The default, winprint, is refused by the ribbon status call, so tests of that call pass
      // another name.
      p.printProcessor = printProcessor;
      p.driverData = std::move(data);
      ASSERT_EQ(qv::spool::addPrinter(p), ERROR_SUCCESS);
    });
  }
  void addCardPrinter(DWORD engineType = 12) { addPrinter({qv::spool::dwordValue(u"QLG_EngineType", engineType)}); }

  void startServer(BYTE ribbonStatus = 0x04) {
    config_.ribbonStatus = ribbonStatus;
    // Filled in before the spawn, because the server process does not see later changes to
    // config_.
    config_.log = log_;
    server_ = spawn([this] { serve(config_, ready_, stop_); });
    ASSERT_TRUE(ready_.wait());
  }
  void stopServer() {
    if (server_ <= 0) return;
    stop_.post();
    EXPECT_CHILD_PASSED(join(server_));
    // Back to 0, so a second call, such as the one from TearDown, does nothing.
    server_ = 0;
  }

  std::vector<Logged> logged() const { return readLog(log_); }
  void clearLog() const { std::remove(log_.c_str()); }

  std::string log_;
  ServerConfig config_;
  qavtest::Signal ready_, stop_;
  pid_t server_ = 0;
};

}  // namespace mgprtest
