// Documents, reading back, SetPrinter, and the test stand-in for the
// printer-side components.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "qv/spool.h"
#include "spool_internal.h"
#include "win32/kernel32.h"
#include "win32/winspool_docs.h"

namespace {

using qv::spool::detail::HandleView;

// A document may not grow without bound in memory.
constexpr std::size_t kMaxDocumentBytes = 64u << 20;
// Longest caller string accepted, in characters without the terminator: 259 pass, a 260th makes
// text() give nullopt.
constexpr std::size_t kMaxText = 259;

struct OpenDocument {
  DWORD jobId = 0;
  qv::spool::Document doc;
};

// mu guards every other member. It is not recursive, so no code that holds it may call side() or
// deliver(), which lock it themselves.
struct State {
  std::mutex mu;
  std::shared_ptr<qv::spool::PrinterSide> side;
  DWORD nextJob = 1;
  std::map<std::uint64_t, OpenDocument> documents;  // by handle serial
  // Answers too large for the buffer they were read into, by handle serial
  // and value name, waiting for the next read.
  std::map<std::pair<std::uint64_t, std::u16string>, std::vector<BYTE>> pending;
};
// The state is allocated once and never destroyed, so spooler calls made while the process runs
// its static destructors still find a valid mutex and maps.
State& state() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<qv::spool::PrinterSide> side() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.side;
}

// The false result becomes FALSE in BOOL functions; DWORD functions write "fail(x), 0" to return 0
// instead.
bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Folds only a to z; other letters keep their case, so names that differ in the case of an
// accented letter stay different.
std::u16string upper(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 0x20);
  return out;
}

bool isPrinterSideName(const std::u16string& name) {
  const std::u16string u = upper(name);
  for (const std::u16string& n : qv::spool::printerSideValueNames())
    if (upper(n) == u) return true;
  return false;
}

// Bounded copies of caller strings; nullopt when too long.
std::optional<std::u16string> text(const WCHAR* s) {
  std::u16string out;
  if (!s) return out;
  for (std::size_t i = 0; s[i]; ++i) {
    // Checked before the push, so an unterminated string is read no further than index 259.
    if (i >= kMaxText) return std::nullopt;
    out.push_back(s[i]);
  }
  return out;
}
std::optional<std::u16string> text(const CHAR* s) {
  std::u16string out;
  if (!s) return out;
  for (std::size_t i = 0; s[i]; ++i) {
    if (i >= kMaxText) return std::nullopt;
    // Each byte becomes the code unit of the same value, with no code page conversion. The cast
    // prevents sign extension: byte 0xE9 gives U+00E9, not U+FFE9.
    out.push_back(static_cast<unsigned char>(s[i]));
  }
  return out;
}

bool win9x() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExW(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// Info1 and Info2 are the A or W structures; the matching text() overload is picked by their
// string pointer type. All input is checked and copied before the lock is taken, so a refused call
// changes no state and uses up no job id.
template <typename Info1, typename Info2>
DWORD startDoc(HANDLE h, DWORD level, LPBYTE info) {
  HandleView view;
  if (!qv::spool::detail::viewHandle(h, view)) return fail(ERROR_INVALID_HANDLE), 0;
  if (!info) return fail(ERROR_INVALID_PARAMETER), 0;
  if (level != 1 && !(level == 2 && win9x())) return fail(ERROR_INVALID_LEVEL), 0;
  qv::spool::Document doc;
  // DOC_INFO_2 begins with the three strings of DOC_INFO_1.
  const auto* d1 = reinterpret_cast<const Info1*>(info);
  auto name = text(d1->pDocName), output = text(d1->pOutputFile), type = text(d1->pDatatype);
  if (!name || !output || !type) return fail(ERROR_INVALID_PARAMETER), 0;
  doc.name = *name, doc.outputFile = *output, doc.datatype = *type;
  if (level == 2) {
    const auto* d2 = reinterpret_cast<const Info2*>(info);
    // Mode bits other than DI_CHANNEL are refused rather than ignored.
    if (d2->dwMode & ~DWORD(DI_CHANNEL)) return fail(ERROR_INVALID_PARAMETER), 0;
    doc.channel = (d2->dwMode & DI_CHANNEL) != 0;
  }
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A second start fails and leaves the handle's open document and its bytes untouched.
  if (s.documents.count(view.serial)) return fail(ERROR_INVALID_PRINTER_STATE), 0;
  DWORD job = s.nextJob++;
  // Zero means failure to the caller, so the counter skips it on wrapping: after job 0xFFFFFFFF
  // comes job 1.
  if (s.nextJob == 0) s.nextJob = 1;
  s.documents[view.serial] = OpenDocument{job, std::move(doc)};
  return job;
}

void deliver(const std::u16string& printer, std::optional<OpenDocument> done) {
  if (!done) return;
  if (auto stand = side()) stand->printed(printer, done->doc);
}

// Only Attributes is taken from the structure; its other fields are ignored.
template <typename Info>
BOOL setPrinter(HANDLE h, DWORD level, LPBYTE data, DWORD command) {
  HandleView view;
  if (!qv::spool::detail::viewHandle(h, view)) return fail(ERROR_INVALID_HANDLE);
  if (level != 5) return fail(ERROR_INVALID_LEVEL);
  if (!data || command != 0) return fail(ERROR_INVALID_PARAMETER);
  if (!(view.access & PRINTER_ACCESS_ADMINISTER)) return fail(ERROR_ACCESS_DENIED);
  HKEY key = nullptr;
  LONG err = RegOpenKeyExW(view.root, view.key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (err) return fail(DWORD(err));
  // These two bits come from the stored value, not the caller. With 0x41 stored and 0x812 passed,
  // the caller's part is 0x802, the kept part 0x40, and 0x842 is written. A missing or malformed
  // stored value counts as 0, which leaves both bits clear.
  constexpr DWORD fixed = PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_NETWORK;
  DWORD type = 0, old = 0, cb = sizeof old;
  if (RegQueryValueExW(key, u"Attributes", nullptr, &type, reinterpret_cast<BYTE*>(&old), &cb) != ERROR_SUCCESS ||
      type != REG_DWORD || cb != sizeof old)
    old = 0;
  DWORD attributes = (reinterpret_cast<const Info*>(data)->Attributes & ~fixed) | (old & fixed);
  err = RegSetValueExW(key, u"Attributes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&attributes), sizeof attributes);
  RegCloseKey(key);
  if (err) return fail(DWORD(err));
  return TRUE;
}

}  // namespace

namespace qv::spool {

const std::vector<std::u16string>& printerSideValueNames() {
  static const std::vector<std::u16string> names{u"Wake up LM", u"DirectMode", u"SpoolMode", u"ReadPort"};
  return names;
}

void setPrinterSide(std::shared_ptr<PrinterSide> stand) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.side = std::move(stand);
  s.pending.clear();
}

}  // namespace qv::spool

namespace qv::spool::detail {

void handleClosed(std::uint64_t serial, const std::u16string& printer) {
  std::optional<OpenDocument> open;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.documents.find(serial);
    if (it != s.documents.end()) {
      // Moved out under the lock and delivered after it, because deliver() takes the same mutex.
      open = std::move(it->second);
      s.documents.erase(it);
    }
    for (auto p = s.pending.begin(); p != s.pending.end();)
      p = p->first.first == serial ? s.pending.erase(p) : std::next(p);
  }
  // Closing the handle ends its document rather than throwing the data away.
  deliver(printer, std::move(open));
}

DWORD printerSideRead(const HandleView& h, const std::u16string& value, LPDWORD type, LPBYTE data, DWORD size,
                      LPDWORD needed, bool& handled) {
  handled = false;
  if (!isPrinterSideName(value)) return ERROR_SUCCESS;
  auto stand = side();
  if (!stand) return ERROR_SUCCESS;
  // The upper-cased name lets a size query for "readport" and a following read of "ReadPort" share
  // one kept answer.
  const auto key = std::make_pair(h.serial, upper(value));
  std::vector<BYTE> answer;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.pending.find(key);
    if (it != s.pending.end()) {
      // Taken out of the map here; if this buffer is too small as well, the answer is put back
      // below.
      answer = std::move(it->second);
      s.pending.erase(it);
      handled = true;
    }
  }
  if (!handled) {
    auto given = stand->answer(h.printer, value);
    if (!given) return ERROR_SUCCESS;
    // The size must fit the DWORD in *needed. `handled` is set so that the error counts as the
    // result of the read.
    if (given->size() > 0xFFFFFFFFu) return handled = true, DWORD(ERROR_NOT_ENOUGH_MEMORY);
    answer = std::move(*given);
    handled = true;
  }
  *needed = DWORD(answer.size());
  if (type) *type = REG_BINARY;
  // A null buffer counts as too small whatever its size. For a 10-byte answer, a read with size 0
  // reports 10 and ERROR_MORE_DATA and keeps the bytes; a second read with size 10 gets those same
  // bytes. An empty answer succeeds at once, with nothing to keep.
  if (!data || size < answer.size()) {
    if (answer.empty()) return ERROR_SUCCESS;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pending[key] = std::move(answer);
    return ERROR_MORE_DATA;
  }
  if (!answer.empty()) std::memcpy(data, answer.data(), answer.size());
  return ERROR_SUCCESS;
}

}  // namespace qv::spool::detail

extern "C" {

BOOL WINAPI SetPrinterW(HANDLE h, DWORD level, LPBYTE data, DWORD command) {
  return setPrinter<PRINTER_INFO_5W>(h, level, data, command);
}

BOOL WINAPI SetPrinterA(HANDLE h, DWORD level, LPBYTE data, DWORD command) {
  return setPrinter<PRINTER_INFO_5A>(h, level, data, command);
}

DWORD WINAPI StartDocPrinterW(HANDLE h, DWORD level, LPBYTE info) {
  return startDoc<DOC_INFO_1W, DOC_INFO_2W>(h, level, info);
}

DWORD WINAPI StartDocPrinterA(HANDLE h, DWORD level, LPBYTE info) {
  return startDoc<DOC_INFO_1A, DOC_INFO_2A>(h, level, info);
}

BOOL WINAPI WritePrinter(HANDLE h, LPVOID buf, DWORD cb, LPDWORD written) {
  HandleView view;
  if (!qv::spool::detail::viewHandle(h, view)) return fail(ERROR_INVALID_HANDLE);
  if (!written || (cb && !buf)) return fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.documents.find(view.serial);
  if (it == s.documents.end()) return fail(ERROR_SPL_NO_STARTDOC);
  std::vector<BYTE>& bytes = it->second.doc.bytes;
  // The subtraction cannot wrap, since this check keeps the size within the limit. With 4 bytes of
  // room left, a 5-byte write is refused whole, and the document stays open with what it had.
  if (cb > kMaxDocumentBytes - bytes.size()) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const BYTE* p = static_cast<const BYTE*>(buf);
  bytes.insert(bytes.end(), p, p + cb);
  *written = cb;
  return TRUE;
}

// The document leaves the map before delivery, so a second call fails with ERROR_SPL_NO_STARTDOC
// and closing the handle later does not deliver it again.
BOOL WINAPI EndDocPrinter(HANDLE h) {
  HandleView view;
  if (!qv::spool::detail::viewHandle(h, view)) return fail(ERROR_INVALID_HANDLE);
  std::optional<OpenDocument> done;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.documents.find(view.serial);
    if (it == s.documents.end()) return fail(ERROR_SPL_NO_STARTDOC);
    done = std::move(it->second);
    s.documents.erase(it);
  }
  deliver(view.printer, std::move(done));
  return TRUE;
}

// Needs no open document. A null buffer is accepted only when cb is 0.
BOOL WINAPI ReadPrinter(HANDLE h, LPVOID buf, DWORD cb, LPDWORD read) {
  HandleView view;
  if (!qv::spool::detail::viewHandle(h, view)) return fail(ERROR_INVALID_HANDLE);
  if (!read || (cb && !buf)) return fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  auto stand = side();
  if (!stand) return fail(ERROR_NOT_SUPPORTED);
  std::vector<BYTE> got = stand->readBack(view.printer, cb);
  // A stand-in that sends more than was asked for is cut to the buffer.
  std::size_t n = std::min<std::size_t>(got.size(), cb);
  if (n) std::memcpy(buf, got.data(), n);
  *read = DWORD(n);
  return TRUE;
}

}  // extern "C"
