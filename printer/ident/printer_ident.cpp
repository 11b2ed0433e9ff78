/*
 * Determines the engine type and driver class of a printer name from the registry, the spooler or,
 * as a last resort, words inside the name itself. A name that starts with two backslashes and a
 * server counts as a connection and leads to per-server keys, whose place depends on the Windows
 * version; other names lead to the local printer key. The path helpers yield nothing for a name
 * they cannot use, and callers then fall back to the next source or a default. Narrow overloads of
 * the lookups widen their argument and hand over to the wide ones. The version flags are filled on
 * first use and shared by the whole process.
 */
#include <ident/printer_ident.h>
#include <qv/latin1.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

using qv::narrow;
using qv::widen;
using qv::printer::isConnectionName;
using qv::printer::localPrinterKeyPath;
using qv::printer::view;

namespace {

constexpr char16_t kLocalPrinters[] = u"System\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr char16_t kClientSideServers[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\"
    u"Client Side Rendering Print Provider\\Servers\\";
constexpr char16_t kLanManServersNT5[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\LanMan Print Services\\Servers\\";
constexpr char16_t kLanManServersOld[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Providers\\LanMan Print Services\\Servers\\";
constexpr char16_t kDriverData[] = u"\\PrinterDriverData";
constexpr char16_t kEngineTypeValue[] = u"QLG_EngineType";
constexpr char16_t kDriverClassValue[] = u"DriverClass";

// The wide overload of GetModelHelpFileName keeps a list parallel to these rows and finds entries
// by row index.
const ModelComponentRow kModelRows[] = {
    {11, "Molvik Series", "Quendra.CHM", "QUENDRA.CHM", 0, 0},
    {12, "Rendal Series", "Quendra.CHM", "QUENDRA.CHM", 0, 0},
    {14, "Dorvik", "Quendra.CHM", "QUENDRA.CHM", 0, 0},
    {13, "Kelbor Series", "Quendra.CHM", "QUENDRA.CHM", 0, 0},
    {15, "Tavren Series", "Quendra.CHM", "QUENDRA.CHM", 0, 0},
};

// -1 unknown, else 0/1; the version is read until it can be.
std::atomic<int> gIsNT{-1};
std::atomic<int> gIsNT5{-1};
std::atomic<int> gIsNT6{-1};

// Fills the three flags together, so whichever test runs first settles the others too. On failure
// nothing is stored and they stay at -1.
bool readVersion() {
  OSVERSIONINFOW vi{};
  // GetVersionExW uses the size field to tell which structure it was given, so it must be set
  // before the call.
  vi.dwOSVersionInfoSize = sizeof vi;
  if (!GetVersionExW(&vi)) return false;
  const bool nt = vi.dwPlatformId == VER_PLATFORM_WIN32_NT;
  // Version 5.1 on the NT platform gives 1 here and 0 for the NT 6 flag. Another platform gets 0
  // in both, whatever its major version.
  gIsNT5.store(nt && vi.dwMajorVersion >= 5 ? 1 : 0);
  gIsNT6.store(nt && vi.dwMajorVersion >= 6 ? 1 : 0);
  gIsNT.store(nt ? 1 : 0);
  return true;
}

// A failed version read answers FALSE for this call without being cached, so a later call tries
// again. Threads arriving together may each read the version, but they store the same values.
BOOL cachedTest(std::atomic<int>& flag) {
  int v = flag.load();
  if (v < 0) {
    if (!readVersion()) return FALSE;
    v = flag.load();
  }
  return v > 0 ? TRUE : FALSE;
}

std::optional<DWORD> readDword(HKEY root, const std::u16string& path, const char16_t* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD data = 0;
  DWORD len = sizeof data;
  const LONG rc = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &len);
  RegCloseKey(key);
  // A shorter value would fill only part of data, so exactly four bytes are required. Given that
  // length, REG_BINARY is accepted as well as REG_DWORD.
  if (rc != ERROR_SUCCESS || len != sizeof data) return std::nullopt;
  if (type != REG_DWORD && type != REG_BINARY) return std::nullopt;
  return data;
}

using UncParts = qv::printer::ConnectionParts;

// A connection name split into server and printer part; a printer part that
// holds a backslash or anything over the bound is refused, since it would
// name another key.
std::optional<UncParts> splitConnection(std::u16string_view name) {
  WCHAR server[kMaxPrinterPathChars + 1];
  WCHAR printer[kMaxPrinterPathChars + 1];
  // SplitUncName needs a terminated string, which a view does not promise.
  const std::u16string copy(name);
  if (!SplitUncName(copy.c_str(), server, std::size(server), printer, std::size(printer), TRUE)) return std::nullopt;
  UncParts parts{server, printer};
  // SplitUncName also succeeds for "\\srv", with an empty printer part, and for "\\srv\a\b", with
  // "a\b". Neither is usable as a single key name.
  if (parts.printer.empty() || parts.printer.find(u'\\') != std::u16string::npos) return std::nullopt;
  return parts;
}

// A path over the bound is refused rather than cut, because a shortened path could name a
// different key.
std::optional<std::u16string> bounded(std::u16string path) {
  if (path.size() > kMaxPrinterPathChars) return std::nullopt;
  return path;
}

// Sizes count characters, hence the factor sizeof(Ch) in the copies. Both outputs are emptied
// first, so a failed split leaves no stale text. "\\srv\\Laser" gives "srv" and "Laser", because
// the whole run of backslashes after the server is skipped.
template <class Ch>
BOOL splitUnc(const Ch* name, Ch* server, std::size_t serverSize, Ch* printerPart, std::size_t printerPartSize,
              BOOL wantPrinter) {
  if (server && serverSize) server[0] = 0;
  if (printerPart && printerPartSize) printerPart[0] = 0;
  // name[1] is read only once name[0] has proved to be a backslash, so an empty string is not read
  // past its terminator.
  if (!name || name[0] != Ch('\\') || name[1] != Ch('\\') || !server || serverSize == 0) return FALSE;
  const Ch* p = name + 2;
  std::size_t n = 0;
  while (p[n] && p[n] != Ch('\\')) ++n;
  // Equality fails too, since the terminator needs room: a server of 15 characters requires a
  // serverSize of 16.
  if (n == 0 || n >= serverSize) return FALSE;
  std::memcpy(server, p, n * sizeof(Ch));
  server[n] = 0;
  if (printerPart && wantPrinter) {
    const Ch* rest = p + n;
    while (*rest == Ch('\\')) ++rest;
    std::size_t m = 0;
    while (rest[m]) ++m;
    if (m >= printerPartSize) {
      // The server was already copied, so it is cleared again to avoid handing back half a result.
      server[0] = 0;
      return FALSE;
    }
    std::memcpy(printerPart, rest, m * sizeof(Ch));
    printerPart[m] = 0;
  }
  return TRUE;
}

// Stores the handle only on success, so *printer keeps its value through a chain of failed
// attempts. The caller must close the handle with ClosePrinter.
bool tryOpen(const std::u16string& name, DWORD access, HANDLE* printer) {
  // OpenPrinterW takes a pointer to non-const characters, so it gets a terminated copy of its own.
  std::vector<WCHAR> buf(name.begin(), name.end());
  buf.push_back(0);
  PRINTER_DEFAULTSW defaults{};
  defaults.DesiredAccess = access;
  HANDLE h = nullptr;
  if (OpenPrinterW(buf.data(), &h, &defaults) && h) {
    *printer = h;
    return true;
  }
  return false;
}

std::u16string resolvedName(const std::u16string& name) {
  WCHAR buf[kMaxPrinterPathChars + 1];
  if (!ResolveConnectionName(name.c_str(), buf, std::size(buf))) return name;
  return buf;
}

// Accepts word only where no ASCII letter or digit touches it: "NB" is found in "Office NB-200"
// but not in "SNB 5". After a rejected hit the search resumes one character further on, so a later
// proper occurrence still counts. Case matters.
bool containsWord(std::u16string_view text, std::u16string_view word) {
  auto isAlnum = [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  };
  for (std::size_t pos = text.find(word); pos != std::u16string_view::npos; pos = text.find(word, pos + 1)) {
    const bool startOk = pos == 0 || !isAlnum(text[pos - 1]);
    const std::size_t end = pos + word.size();
    const bool endOk = end == text.size() || !isAlnum(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

namespace qv::printer {

std::optional<ConnectionParts> connectionParts(std::u16string_view name) { return splitConnection(name); }

// Null becomes an empty view, which the path builders refuse just like an empty name.
std::u16string_view view(const WCHAR* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// Looks at the first three characters only. "\\srv" passes although it has no printer part, so
// connectionParts can still refuse a name accepted here.
bool isConnectionName(std::u16string_view name) {
  return name.size() > 2 && name[0] == u'\\' && name[1] == u'\\' && name[2] != u'\\';
}

// The prefix takes 48 characters, so a name of 211 just reaches the bound of 259 and one of 212
// yields nothing. A backslash is refused because it would lead to a subkey.
std::optional<std::u16string> localPrinterKeyPath(std::u16string_view name) {
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
  std::u16string path(kLocalPrinters);
  path.append(name);
  return bounded(std::move(path));
}

std::optional<std::u16string> clientSideRenderingKeyPath(std::u16string_view name) {
  auto parts = splitConnection(name);
  if (!parts) return std::nullopt;
  WCHAR guid[1000];
  std::u16string last = parts->printer;
  // The GUID comes from the current user's hive, so the path for one name can differ between
  // accounts.
  if (GetConnectionGuidPrinter(parts->server.c_str(), parts->printer.c_str(), guid, sizeof guid)) last = guid;
  std::u16string path(kClientSideServers);
  path += parts->server;
  path += u"\\Printers\\";
  path += last;
  return bounded(std::move(path));
}

}  // namespace qv::printer

// The result points into the constant table and must not be freed. Types that the name guess can
// return, such as 7 or 10, have no row, so nullptr is an ordinary outcome.
const ModelComponentRow* FindModelTableRow(DWORD engineType) {
  for (const auto& row : kModelRows)
    if (row.engineType == engineType) return &row;
  return nullptr;
}

template <>
const CHAR* GetModelHelpFileName<CHAR>(DWORD engineType) {
  const ModelComponentRow* row = FindModelTableRow(engineType);
  if (!row) return nullptr;
  return IsWinNT() ? row->helpFileNT : row->helpFile9x;
}

template <>
const WCHAR* GetModelHelpFileName<WCHAR>(DWORD engineType) {
  struct WideNames {
    std::u16string nt;
    std::u16string w9x;
  };
  // Built once, on the first call, in the order of kModelRows. The vector does not change
  // afterwards, so pointers handed out earlier stay valid.
  static const std::vector<WideNames> names = [] {
    std::vector<WideNames> v;
    for (const auto& row : kModelRows) v.push_back({widen(row.helpFileNT), widen(row.helpFile9x)});
    return v;
  }();
  const ModelComponentRow* row = FindModelTableRow(engineType);
  if (!row) return nullptr;
  // The distance from the start of the table is the index: type 14 sits in the third row and picks
  // names[2].
  const WideNames& w = names[static_cast<std::size_t>(row - kModelRows)];
  return (IsWinNT() ? w.nt : w.w9x).c_str();
}

// A missing row and a stored 0 both give 0, so the result does not tell whether the type is known.
DWORD GetModelCleaningFrequency(DWORD engineType) {
  const ModelComponentRow* row = FindModelTableRow(engineType);
  return row ? row->cleaningFrequency : 0;
}

DWORD GetModelCleaningWarning(DWORD engineType) {
  const ModelComponentRow* row = FindModelTableRow(engineType);
  return row ? row->cleaningWarning : 0;
}

BOOL IsWinNT() { return cachedTest(gIsNT); }
BOOL IsWinNT5OrLater() { return cachedTest(gIsNT5); }
BOOL IsWinNT6OrLater() { return cachedTest(gIsNT6); }

BOOL SplitUncName(const WCHAR* name, WCHAR* server, std::size_t serverSize, WCHAR* printerPart,
                  std::size_t printerPartSize, BOOL wantPrinter) {
  return splitUnc(name, server, serverSize, printerPart, printerPartSize, wantPrinter);
}

BOOL SplitUncName(const CHAR* name, CHAR* server, std::size_t serverSize, CHAR* printerPart,
                  std::size_t printerPartSize, BOOL wantPrinter) {
  return splitUnc(name, server, serverSize, printerPart, printerPartSize, wantPrinter);
}

// The length of 38 is made up of 32 hex digits, four hyphens and two braces. With the opening
// brace at index 0 the hyphens fall on 9, 14, 19 and 24.
bool IsGuidString(std::u16string_view t) {
  if (t.size() != 38 || t.front() != u'{' || t.back() != u'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char16_t c = t[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

BOOL GetConnectionGuidPrinter(const WCHAR* server, const WCHAR* printerPart, WCHAR* buffer, DWORD bufferBytes) {
  if (!server || !printerPart || !buffer || bufferBytes < sizeof(WCHAR)) return FALSE;
  buffer[0] = 0;
  // In this key commas stand where the name has backslashes: "srv" and "Laser" give
  // "Printers\Connections\,,srv,Laser".
  std::u16string path(u"Printers\\Connections\\,,");
  path += server;
  path += u',';
  path += printerPart;
  if (path.size() > kMaxPrinterPathChars) return FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  WCHAR value[64] = {};
  DWORD type = 0;
  // One character is held back, so the zeroed array stays terminated even if the stored string is
  // not. A value too long for the remaining 63 characters makes the query fail.
  DWORD len = sizeof value - sizeof(WCHAR);
  const LONG rc = RegQueryValueExW(key, u"GuidPrinter", nullptr, &type, reinterpret_cast<BYTE*>(value), &len);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return FALSE;
  // The stored length may or may not include a terminator. Trailing zeros are dropped because the
  // GUID test demands exactly 38 characters.
  std::u16string_view text(value, len / sizeof(WCHAR));
  while (!text.empty() && text.back() == 0) text.remove_suffix(1);
  if (!IsGuidString(text) || (text.size() + 1) * sizeof(WCHAR) > bufferBytes) return FALSE;
  std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
  buffer[text.size()] = 0;
  return TRUE;
}

BOOL GetConnectionGuidPrinter(const CHAR* server, const CHAR* printerPart, CHAR* buffer, DWORD bufferBytes) {
  if (!server || !printerPart || !buffer || bufferBytes < 1) return FALSE;
  buffer[0] = 0;
  WCHAR wide[64];
  if (!GetConnectionGuidPrinter(widen(server).c_str(), widen(printerPart).c_str(), wide, sizeof wide)) return FALSE;
  bool lossy = false;
  const std::string text = narrow(wide, &lossy);
  // At one byte per character a GUID with its terminator needs 39 bytes here, against 78 in the
  // wide overload.
  if (lossy || text.size() + 1 > bufferBytes) return FALSE;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TRUE;
}

std::optional<std::u16string> ConnectionDriverDataKeyPath(std::u16string_view name) {
  if (!isConnectionName(name)) return std::nullopt;
  // This test has to come first, since the NT 5 test is true on NT 6 as well.
  if (IsWinNT6OrLater()) return qv::printer::clientSideRenderingKeyPath(name);
  auto parts = splitConnection(name);
  if (!parts) return std::nullopt;
  // NT 5 keeps these keys below SOFTWARE, older systems below SYSTEM. If the version cannot be
  // read, both tests answer FALSE and the SYSTEM path is used.
  std::u16string path(IsWinNT5OrLater() ? kLanManServersNT5 : kLanManServersOld);
  path += parts->server;
  path += u"\\Printers\\";
  path += parts->printer;
  path += kDriverData;
  return bounded(std::move(path));
}

// Only borrows the handle; closing it remains the caller's task.
DWORD GetEngineTypeFromPrinterData(HANDLE printer) {
  if (!printer) return kEngineTypeUnknown;
  DWORD type = 0;
  DWORD value = 0;
  DWORD needed = 0;
  std::u16string name(kEngineTypeValue);
  const DWORD rc = GetPrinterDataW(printer, name.data(), &type, reinterpret_cast<BYTE*>(&value), sizeof value, &needed);
  if (rc != ERROR_SUCCESS || needed != sizeof value) return kEngineTypeUnknown;
  return value;
}

DWORD GetEngineTypeFromServerKey(const WCHAR* printerName) {
  const auto path = ConnectionDriverDataKeyPath(view(printerName));
  if (!path) return kEngineTypeUnknown;
  return readDword(HKEY_LOCAL_MACHINE, *path, kEngineTypeValue).value_or(kEngineTypeUnknown);
}

DWORD GetEngineTypeFromServerKey(const CHAR* printerName) {
  if (!printerName) return kEngineTypeUnknown;
  return GetEngineTypeFromServerKey(widen(printerName).c_str());
}

// The first matching rule wins, so order matters. The short form is tested at the fourth rule:
// "Tulvo NB" has already returned 10 by then, while "NB Ostral" gives 1 before "Ostral" is looked
// for. A name without a match, or null, gives 12 and not the unknown value.
DWORD GuessEngineTypeFromModel(const WCHAR* printerName) {
  struct Rule {
    const char16_t* text;
    DWORD engineType;
  };
  static const Rule rules[] = {
      {u"Zemlin", 7},         {u"Vantic", 0},         {u"Tulvo", 10},         {u"Nobra", 1},
      {u"Ostral", 11},        {u"Fennor Series", 11}, {u"Yarrin Series", 11}, {u"Hanvel Series", 11},
      {u"Molvik Series", 11}, {u"Rendal Series", 12}, {u"Walbek Series", 12}, {u"Gorlan Series", 12},
      {u"Jostra Series", 12}, {u"Dorvik", 14},        {u"Kelbor Series", 13}, {u"Umbril Series", 13},
      {u"Loxen Series", 13},  {u"Tavren Series", 15},
  };
  const std::u16string_view name = view(printerName);
  for (const Rule& rule : rules) {
    if (name.find(rule.text) != std::u16string_view::npos) return rule.engineType;
    // The family's short form only as a word of its own: two letters occur
    // inside too many unrelated names.
    if (rule.engineType == 1 && containsWord(name, u"NB")) return 1;
  }
  return 12;
}

DWORD GuessEngineTypeFromModel(const CHAR* printerName) {
  // The cast selects the wide overload; a bare nullptr would fit both.
  if (!printerName) return GuessEngineTypeFromModel(static_cast<const WCHAR*>(nullptr));
  return GuessEngineTypeFromModel(widen(printerName).c_str());
}

DWORD GetEngineTypeEx(const WCHAR* printerName, BOOL strict) {
  if (!printerName) return kEngineTypeUnknown;
  const std::u16string name(printerName);
  const bool connection = isConnectionName(name);
  if (!connection) {
    // For a local name the registry is asked first, which needs no printer handle. A stored 255
    // counts as missing and the search goes on.
    if (auto path = localPrinterKeyPath(name)) {
      auto value = readDword(HKEY_LOCAL_MACHINE, *path + kDriverData, kEngineTypeValue);
      if (value && *value != kEngineTypeUnknown) return *value;
    }
  }
  HANDLE printer = nullptr;
  if (connection) {
    // A connection is tried for reading under its own name, then under its resolved share name,
    // and with full access last. Each attempt runs only if the previous one failed, so at most one
    // handle is open.
    if (!tryOpen(name, PRINTER_READ, &printer) && !tryOpen(resolvedName(name), PRINTER_READ, &printer))
      tryOpen(name, PRINTER_ALL_ACCESS, &printer);
  } else {
    // Local names go the other way round and ask for full access first.
    if (!tryOpen(name, PRINTER_ALL_ACCESS, &printer) && !tryOpen(name, PRINTER_READ, &printer))
      tryOpen(resolvedName(name), PRINTER_READ, &printer);
  }
  if (printer) {
    DWORD type = GetEngineTypeFromPrinterData(printer);
    // Only a connection can gain from this step: for a local name ConnectionDriverDataKeyPath
    // yields nothing and the type stays unknown.
    if (type == kEngineTypeUnknown) type = GetEngineTypeFromServerKey(name.c_str());
    ClosePrinter(printer);
    if (type != kEngineTypeUnknown) return type;
  }
  // The guess does not return 255, so without strict any non-null name ends with some engine type.
  return strict ? kEngineTypeUnknown : GuessEngineTypeFromModel(name.c_str());
}

DWORD GetEngineTypeEx(const CHAR* printerName, BOOL strict) {
  if (!printerName) return kEngineTypeUnknown;
  return GetEngineTypeEx(widen(printerName).c_str(), strict);
}

DWORD GetEngineType(const WCHAR* printerName) { return GetEngineTypeEx(printerName, FALSE); }
DWORD GetEngineType(const CHAR* printerName) { return GetEngineTypeEx(printerName, FALSE); }

BOOL ResolveConnectionName(const WCHAR* printerName, WCHAR* buffer, std::size_t bufferChars) {
  if (!printerName || !buffer || bufferChars == 0) return FALSE;
  const std::u16string_view name(printerName);
  std::u16string result(name);

  DWORD needed = 0;
  DWORD count = 0;
  // With no buffer this call only reports the size needed. Zero means there is nothing to search,
  // and the name itself is the result.
  EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count);
  if (needed > 0) {
    // Elements of 64 bits give the alignment that the pointers in PRINTER_INFO_2W need. The size
    // is rounded up: 100 bytes become 13 elements, or 104 bytes.
    std::vector<std::uint64_t> storage((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* bytes = reinterpret_cast<BYTE*>(storage.data());
    // If the list has outgrown the buffer since the first call, this one fails and the given name
    // stands.
    if (EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, bytes, needed, &needed, &count)) {
      const auto* infos = reinterpret_cast<const PRINTER_INFO_2W*>(bytes);
      for (DWORD i = 0; i < count; ++i) {
        const PRINTER_INFO_2W& info = infos[i];
        const std::u16string_view full = view(info.pPrinterName);
        if (!isConnectionName(full) || !info.pShareName || !info.pShareName[0]) continue;
        const auto parts = splitConnection(full);
        if (!parts) continue;
        // Either the bare printer part or the full name matches. With the share "LJ", both "Laser"
        // and "\\srv\Laser" become "\\srv\LJ". Case matters, and the first match ends the loop.
        if (parts->printer != name && full != name) continue;
        result = u"\\\\" + parts->server + u"\\" + info.pShareName;
        break;
      }
    }
  }
  // A resolved name that is too long gives way to the given one; only if that does not fit either
  // does the call fail, with an empty buffer.
  if (result.size() >= bufferChars) {
    if (name.size() >= bufferChars) {
      buffer[0] = 0;
      return FALSE;
    }
    result.assign(name);
  }
  std::memcpy(buffer, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL ResolveConnectionName(const CHAR* printerName, CHAR* buffer, std::size_t bufferChars) {
  if (!printerName || !buffer || bufferChars == 0) return FALSE;
  WCHAR wide[kMaxPrinterPathChars + 1];
  const std::u16string name = widen(printerName);
  std::optional<std::string> text;
  if (ResolveConnectionName(name.c_str(), wide, std::size(wide))) {
    bool lossy = false;
    std::string resolved = narrow(wide, &lossy);
    // A resolved name that cannot be narrowed without loss would name something else, so the
    // caller's own text is used instead.
    if (!lossy) text = std::move(resolved);
  }
  if (!text) text = std::string(printerName);
  if (text->size() >= bufferChars) {
    buffer[0] = 0;
    return FALSE;
  }
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  return TRUE;
}

BOOL WriteDriverClass(const WCHAR* printerName, DWORD driverClass) {
  // Serves local printers only: a connection name holds backslashes, so it gets no path and FALSE
  // is returned.
  const auto path = localPrinterKeyPath(view(printerName));
  if (!path) return FALSE;
  HKEY key = nullptr;
  // RegOpenKeyExW does not create keys, so the driver data key must already exist, and the caller
  // needs full rights to it.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (*path + kDriverData).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return FALSE;
  const LONG rc = RegSetValueExW(key, kDriverClassValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&driverClass),
                                 sizeof driverClass);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL WriteDriverClass(const CHAR* printerName, DWORD driverClass) {
  if (!printerName) return FALSE;
  return WriteDriverClass(widen(printerName).c_str(), driverClass);
}

// An absent value and a stored 255 are treated alike and become class 5. A null name ends there
// too, as its empty view has no path.
DWORD GetDriverClass(const WCHAR* printerName) {
  const std::u16string_view name = view(printerName);
  std::optional<DWORD> value;
  if (isConnectionName(name)) {
    if (auto path = ConnectionDriverDataKeyPath(name)) value = readDword(HKEY_LOCAL_MACHINE, *path, kDriverClassValue);
  } else if (auto path = localPrinterKeyPath(name)) {
    value = readDword(HKEY_LOCAL_MACHINE, *path + kDriverData, kDriverClassValue);
  }
  DWORD driverClass = value.value_or(kEngineTypeUnknown);
  if (driverClass == kEngineTypeUnknown) {
    driverClass = kDefaultDriverClass;
    // Reading thus stores the default for a local printer. The result is ignored: without write
    // access, or for a connection, the caller still gets the default.
    WriteDriverClass(printerName, driverClass);
  }
  return driverClass;
}

DWORD GetDriverClass(const CHAR* printerName) {
  if (!printerName) return GetDriverClass(static_cast<const WCHAR*>(nullptr));
  return GetDriverClass(widen(printerName).c_str());
}

WORD MapUserLangId(WORD langId) {
  // These values need an exact match: 1033 is returned as it is, whereas 2057, which shares its
  // low ten bits, falls through and ends as 0.
  switch (langId) {
    case 1028:
    case 1033:
    case 1041:
    case 1042:
    case 1046:
    case 2052:
      return langId;
    default:
      break;
  }
  // The low ten bits of a LANGID are the primary language and the upper six the sublanguage. 3079
  // splits into 7 and 3 and so becomes 1031; a sublanguage of 0 or one above the range gives 0.
  const unsigned primary = langId & 0x3FF;
  const unsigned sub = langId >> 10;
  if (primary == 0x07 && sub >= 1 && sub <= 5) return 1031;
  if (primary == 0x0A && sub >= 1 && sub <= 20) return 1034;
  if (primary == 0x0C && sub >= 1 && sub <= 6) return 1036;
  if (primary == 0x10 && sub >= 1 && sub <= 2) return 1040;
  return 0;
}

WORD GetMappedUserLangId() { return MapUserLangId(GetUserDefaultLangID()); }
