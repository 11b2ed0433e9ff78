// Error texts: the message library, the insert texts and GetPrinterErrors.
#include <qv/latin1.h>
#include <qv/settings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace mgpr {

namespace {

using Text = std::basic_string<TCHAR>;
// Counts characters including the terminator, so formatMessage returns texts of at most 259
// characters. FormatMessage fails with 0 on a longer one, and the text comes back empty.
constexpr DWORD kTextChars = 260;
// Fixed slot for the code text in bytes: the 10 characters of ErrorTableEntry::text at two bytes
// each. The narrow build keeps the same slot and uses half of it.
constexpr DWORD kCodeTextBytes = 20;

// Shared by all callers of GetPrinterErrors. It is loaded on first use and stays loaded until
// FreeMessageLibrary takes it out.
std::atomic<HMODULE> gLibrary{nullptr};

// The library lies in the spooler's driver directory; the path is turned
// into this system's form before it is loaded.
HMODULE loadLibraryFile() {
  std::string path = qv::setting("windows.system_dir", "C:\\WINDOWS\\system32");
  path += "\\spool\\drivers\\w32x86\\3\\VIDERI.DLL";
  for (char& c : path)
    if (c == '\\') c = '/';
  // DONT_RESOLVE_DLL_REFERENCES maps the file without running its entry point or loading its
  // imports. That is enough for reading message resources, but no function of the module may be
  // called.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!module) SetLastError(MGPR_ERROR_DATA_MISSING);
  return module;
}

// The library is the driver's file, not ours: a text may refer to our one
// insert only, as plain text. Any other insert (%2, or %1 read as a number
// or as a string of the other width) would read what was never passed.
bool onlyPlainFirstInsert(const TCHAR* text) {
  for (const TCHAR* p = text; *p; ++p) {
    if (*p != TEXT('%')) continue;
    // Steps onto the character after the percent sign, so an escaped pair is consumed whole: in
    // "%%2" the second % is skipped and the 2 is plain text.
    const TCHAR c = *++p;
    // A lone % at the end has moved p onto the terminator. Leaving here keeps the loop's own ++p
    // from stepping past it.
    if (c == 0) break;
    if (c < TEXT('1') || c > TEXT('9')) continue;  // %0, %n, %%, ... take no argument
    const bool twoDigits = p[1] >= TEXT('0') && p[1] <= TEXT('9');
    // Accepts "%1" followed by ordinary text. Refuses "%2", "%12" (insert twelve) and "%1!d!" (a
    // format that reads the argument as a number).
    if (c != TEXT('1') || twoDigits || p[1] == TEXT('!')) return false;
  }
  return true;
}

// Fetches the raw text with inserts ignored, so the % sequences are still there to be checked.
// FormatMessage allocates the buffer, which has to go back through LocalFree. A message that
// cannot be fetched counts as not usable.
bool textIsSafe(HMODULE module, DWORD id, DWORD language) {
  TCHAR* text = nullptr;
  const DWORD n =
      FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                    module, id, language, reinterpret_cast<TCHAR*>(&text), 0, nullptr);
  const bool safe = n != 0 && text && onlyPlainFirstInsert(text);
  if (text) LocalFree(text);
  return safe;
}

// One message of the library; empty when it has none (or none that fits,
// or one that refers to inserts it is not given).
Text formatMessage(HMODULE module, DWORD id, DWORD language, const TCHAR* insert) {
  if (!module) return {};
  // The check is tied to the pointer, not to the content: an empty but non-null insert still goes
  // through it, because FormatMessage will then expand inserts from args.
  if (insert && !textIsSafe(module, id, language)) return {};
  TCHAR buffer[kTextChars] = {};
  DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(insert)};
  const DWORD flags =
      FORMAT_MESSAGE_FROM_HMODULE | (insert ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS);
  const DWORD n = FormatMessage(flags, module, id, language, buffer, kTextChars, reinterpret_cast<va_list*>(args));
  if (n == 0 || n >= kTextChars) return {};
  return Text(buffer, n);
}

// Answers 0 when the key or the value cannot be read. The comparisons in insertMessage then fall
// to their other branch, for example 10006 for station 2.
DWORD optionStation(LPCTSTR printer, LPCTSTR name) {
  DWORD value = 0;
#ifdef UNICODE
  HKEY key = ZefRegOpenNonVolatileKeyW(printer, u"OptionStation\\Type");
#else
  HKEY key = ZefRegOpenNonVolatileKeyA(printer, "OptionStation\\Type");
#endif
  if (!key) return 0;
  if (readDword(key, name, &value) != ERROR_SUCCESS) value = 0;
  closeKey(key);
  return value;
}

// Picks the message id of the insert text by engine type, and 0 where there is none. Engine 8 with
// station 1 holding 3 gives 10011, with any other value 10002. Engines settled by an early return
// do not touch the option station key.
DWORD insertMessage(InsertKind kind, LPCTSTR printer, DWORD engine) {
  switch (kind) {
    case InsertKind::OptionStation1: {
      if (engine == 255) return 10003;
      if (engine == 13) return 10021;
      const DWORD value = optionStation(printer, TEXT("Option Station 1"));
      if (engine == 1) return value == 4 ? 10004 : 10003;
      if (engine == 8 || engine == 10) return value == 3 ? 10011 : 10002;
      return 10003;
    }
    case InsertKind::OptionStation2:
      if (engine == 13) return 10022;
      return optionStation(printer, TEXT("Option Station 2")) == 3 ? 10005 : 10006;
    case InsertKind::IS01206:
      if (engine == 1) return 10018;
      if (engine == 7 || engine == 8 || engine == 10 || engine == 255) return 10017;
      return engine == 15 ? 10025 : 10016;
    case InsertKind::PR01715:
      if (engine == 1) return 10007;
      return engine == 7 || engine == 8 || engine == 10 ? 10008 : 10015;
    case InsertKind::DM00762:
      return engine == 8 || engine == 10 ? 10020 : 0;
    case InsertKind::PR01705:
      if (engine == 1) return 10009;
      if (engine == 7 || engine == 11 || engine == 12 || engine == 14 || engine == 15 || engine == 255) return 10010;
      return 10024;
    default:
      return 0;
  }
}

Text suppliesInsert(LPCTSTR printer) {
  LONG error = 0;
  HKEY key = openDriverData(printer, &error);
  if (!key) return {};
  // The extra zeroed element lies beyond the 520 bytes the query may fill, so the string ends even
  // if the stored value has no terminator.
  TCHAR url[520 / sizeof(TCHAR) + 1] = {};
  DWORD type = 0, length = 520;
  const LONG rc = RegQueryValueEx(key, TEXT("Supplies Url"), nullptr, &type, reinterpret_cast<LPBYTE>(url), &length);
  RegCloseKey(key);
  // A stored but empty address means no insert. The configured page is used only when the value
  // cannot be read. The leading space separates the address from the text before it.
  if (rc == ERROR_SUCCESS) return url[0] ? Text(TEXT(" ")) + url : Text();
  const std::string fallback = qv::setting("printer.supplies_url", "");
  if (fallback.empty()) return {};
  Text out(TEXT(" "));
#ifdef UNICODE
  out += qv::widen(fallback);
#else
  out += fallback;
#endif
  // Drops an address that could not fit the 260-character buffer of formatMessage even on its own.
  return out.size() < kTextChars ? out : Text();
}

// The insert of one error; empty when its row has none.
Text insertFor(const ErrorTableEntry& row, LPCTSTR printer) {
  if (row.insert == InsertKind::None) return {};
  if (row.insert == InsertKind::SuppliesUrl) return suppliesInsert(printer);
  if (row.insert == InsertKind::RibbonName) {
    const TCHAR* name = ribbonName(GetPrinterRibbonType(printer));
    return name ? Text(name) : Text();
  }
  // These rows take their insert from the library itself, in the user's mapped language. The null
  // insert below makes formatMessage leave any % sequences unexpanded.
  const DWORD id = insertMessage(row.insert, printer, GetEngineType(printer));
  if (!id) return {};
  // A handle of its own, held for this one insert.
  HMODULE module = loadLibraryFile();
  Text text = formatMessage(module, id, GetMappedUserLangId(), nullptr);
  if (module) FreeLibrary(module);
  return text;
}

// One error with its texts already made. The row pointer is borrowed from the error table and is
// not freed here.
struct ErrorTexts {
  const ErrorTableEntry* row;
  DWORD code;
  Text message, detail;
};

}  // namespace

// The exchange hands the module to one caller only, so two calls at once cannot free it twice. The
// next GetPrinterErrors loads it again.
void FreeMessageLibrary() {
  if (HMODULE module = gLibrary.exchange(nullptr)) FreeLibrary(module);
}

}  // namespace mgpr

using namespace mgpr;

extern "C" {

// Called with size 0 it tells the bytes needed; called again with that much room it fills the
// buffer. Without errors the total is 0 and the first call already succeeds.
BOOL WINAPI MGPR_NAME(GetPrinterErrors)(LPCTSTR printer, DWORD, LPBYTE buffer, DWORD size, LPDWORD needed,
                                        LPDWORD count) {
  if (!IsSupportedPrinter(printer)) {
    SetLastError(MGPR_ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!needed || !count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HMODULE module = gLibrary.load();
  if (!module) {
    HMODULE loaded = loadLibraryFile();
    HMODULE expected = nullptr;
    // When two threads load at once, the first to store its handle wins. The other drops its own
    // reference and picks up the stored one below.
    if (loaded && !gLibrary.compare_exchange_strong(expected, loaded)) FreeLibrary(loaded);
    module = gLibrary.load();
  }
  // Every text is made once, so the size told and the bytes written agree
  // even when the printer's state changes between the two.
  std::vector<ErrorTexts> errors;
  for (DWORD code : CollectPrinterErrors(printer)) {
    const ErrorTableEntry* row = FindErrorTableRow(code);
    const Text insert = insertFor(*row, printer);
    ErrorTexts e{row, code, formatMessage(module, code, 0, insert.c_str()), {}};
    // An error without a message is left out of both the size and the count. A missing detail is
    // kept as an empty string.
    if (e.message.empty()) continue;
    // The detail text of an error lies 0x800 above its message id in the same library.
    e.detail = formatMessage(module, code + 0x800, 0, insert.c_str());
    errors.push_back(std::move(e));
  }
  DWORD total = 0;
  for (const ErrorTexts& e : errors)
    total += static_cast<DWORD>(sizeof(PrinterErrorRecord) + kCodeTextBytes +
                                (e.message.size() + 1 + e.detail.size() + 1) * sizeof(TCHAR));
  *needed = total;
  *count = 0;
  if (size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The code text is copied below without a terminator, so a text shorter than its slot relies on
  // these zeros to end.
  if (size) std::memset(buffer, 0, size);
  // The records come first as an array, followed by each error's code slot, message and detail in
  // turn. This has to match the sum that made total.
  BYTE* strings = buffer + errors.size() * sizeof(PrinterErrorRecord);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const ErrorTexts& e = errors[i];
    PrinterErrorRecord record{};
    record.codeText = reinterpret_cast<LPTSTR>(strings);
    for (std::size_t c = 0; c < sizeof e.row->text && e.row->text[c]; ++c)
      record.codeText[c] = static_cast<TCHAR>(e.row->text[c]);
    record.message = reinterpret_cast<LPTSTR>(strings + kCodeTextBytes);
    std::memcpy(record.message, e.message.c_str(), (e.message.size() + 1) * sizeof(TCHAR));
    record.detail = record.message + e.message.size() + 1;
    std::memcpy(record.detail, e.detail.c_str(), (e.detail.size() + 1) * sizeof(TCHAR));
    record.number = e.row->code ? (e.code & 0xFFFF) : 0;
    // The pointers in the record are addresses inside this same buffer, so the caller must keep it
    // in place while reading the records.
    std::memcpy(buffer + i * sizeof record, &record, sizeof record);
    strings = reinterpret_cast<BYTE*>(record.detail + e.detail.size() + 1);
    ++*count;
  }
  return TRUE;
}

}  // extern "C"
