// Printer names, connection names, GUID texts and lock names from arbitrary
// input: the first byte picks the buffer sizes, the rest is the name, read
// once as UTF-16 and once as Latin-1.
#include <ident/printer_ident.h>
#include <qav/qav.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t serverSize = 1 + (data[0] & 0x0F) * 17;
  const std::size_t printerSize = 1 + (data[0] >> 4) * 17;
  ++data;
  --size;

  std::u16string wide(size / 2, u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
  wide = wide.substr(0, wide.find(u'\0'));
  std::string narrow(reinterpret_cast<const char*>(data), size);
  narrow = narrow.substr(0, narrow.find('\0'));

  // Guard cells after each buffer catch writes past the size given.
  std::vector<WCHAR> server(serverSize + 1, u'#');
  std::vector<WCHAR> printer(printerSize + 1, u'#');
  SplitUncName(wide.c_str(), server.data(), serverSize, printer.data(), printerSize, TRUE);
  if (server[serverSize] != u'#' || printer[printerSize] != u'#') __builtin_trap();
  std::vector<CHAR> serverA(serverSize + 1, '#');
  std::vector<CHAR> printerA(printerSize + 1, '#');
  SplitUncName(narrow.c_str(), serverA.data(), serverSize, printerA.data(), printerSize, TRUE);
  if (serverA[serverSize] != '#' || printerA[printerSize] != '#') __builtin_trap();

  IsGuidString(wide);
  if (auto path = qv::printer::localPrinterKeyPath(wide); path && path->size() > kMaxPrinterPathChars) __builtin_trap();
  if (auto parts = qv::printer::connectionParts(wide)) {
    if (parts->server.empty() || parts->printer.find(u'\\') != std::u16string::npos) __builtin_trap();
  }
  GuessEngineTypeFromModel(wide.c_str());
  GuessEngineTypeFromModel(narrow.c_str());
  const std::u16string lock = qav::valueLockName(wide);
  if (lock.size() > 80 || lock.find(u'\\') != std::u16string::npos) __builtin_trap();
  MapUserLangId(static_cast<WORD>(size));
  return 0;
}
