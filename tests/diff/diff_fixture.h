// A card printer with a stand-in for its language monitor, in a child
// process per test: the wrappers cache the system test once per process.
#pragma once

#include <diff/VLTDiff.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qav/proc.h"
#include "qv/spool.h"

namespace difftest {

inline constexpr char16_t kPrinter[] = u"Card Printer";
inline constexpr char kPrinterA[] = "Card Printer";
inline constexpr DWORD kDirectAttributes = PRINTER_ATTRIBUTE_DIRECT | PRINTER_ATTRIBUTE_LOCAL;

struct Monitor : qv::spool::PrinterSide {
  std::map<std::u16string, std::vector<BYTE>> answers;
  std::vector<std::u16string> asked;
  std::vector<qv::spool::Document> documents;
  std::vector<BYTE> port;
  std::optional<std::vector<BYTE>> answer(std::u16string_view, std::u16string_view value) override {
    asked.emplace_back(value);
    // A language monitor answers each of its names, with nothing by default.
    auto it = answers.find(std::u16string(value));
    return it == answers.end() ? std::vector<BYTE>{} : it->second;
  }
  void printed(std::u16string_view, const qv::spool::Document& d) override { documents.push_back(d); }
  std::vector<BYTE> readBack(std::u16string_view, std::size_t) override { return port; }
};

// Sets up the printer and the monitor in the child; gives the monitor.
inline std::shared_ptr<Monitor> cardPrinter(DWORD attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL,
                                            std::vector<qv::spool::DriverValue> data = {}) {
  qv::spool::LocalPrinter p;
  p.name = kPrinter;
  p.attributes = attributes;
  p.driverData = std::move(data);
  EXPECT_EQ(qv::spool::addPrinter(p), ERROR_SUCCESS);
  auto monitor = std::make_shared<Monitor>();
  qv::spool::setPrinterSide(monitor);
  return monitor;
}

inline HANDLE openWith(ACCESS_MASK access) {
  PRINTER_DEFAULTSW d{nullptr, nullptr, access};
  HANDLE h = nullptr;
  EXPECT_TRUE(OpenPrinterW(const_cast<LPWSTR>(kPrinter), &h, &d));
  return h;
}

inline DWORD attributes() {
  HANDLE h = openWith(PRINTER_READ);
  std::vector<BYTE> buf(1024);
  DWORD needed = 0;
  DWORD a = GetPrinterW(h, 5, buf.data(), DWORD(buf.size()), &needed)
                ? reinterpret_cast<PRINTER_INFO_5W*>(buf.data())->Attributes
                : 0xFFFFFFFF;
  ClosePrinter(h);
  return a;
}

// Stored driver data as the registry holds it, bypassing the wrappers.
inline bool storedValue(const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
  HANDLE h = openWith(PRINTER_READ);
  data.assign(64, 0);
  DWORD needed = 0;
  DWORD r = GetPrinterDataW(h, const_cast<LPWSTR>(name), &type, data.data(), DWORD(data.size()), &needed);
  ClosePrinter(h);
  if (r != ERROR_SUCCESS) return false;
  data.resize(needed);
  return true;
}

class DiffTest : public qavtest::ProcessTest {
 protected:
  void personality(const char* version) { setEnv("QV_SETTING_WINDOWS_VERSION", version); }
};

}  // namespace difftest
