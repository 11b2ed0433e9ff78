// The printer list over our registry: local queues below the machine's
// Printers key, connections below the user's Printers\Connections key with
// their data in the provider's server cache.
#include <cstring>
#include <optional>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qv/latin1.h"
#include "qv/spool.h"
#include "spool_internal.h"
#include "win32/kernel32.h"
#include "win32/winspool.h"

namespace {

// Serves the Win32 printer calls from registry keys, and has set-up helpers that write the same
// keys. Opening turns a name into a PrinterInfo through findPrinter, tests the caller's rights by
// opening the key, and files a record in a process-wide table where the later calls look the
// handle up. Printer data is offered to printerSideRead first and read from PrinterDriverData when
// that declines. Info and enumeration calls collect PrinterInfo records for packRecords to lay out
// in the caller's buffer. Finders and helpers must agree on key names, above all on a connection's
// cache path.
const std::u16string kPrinters = u"System\\CurrentControlSet\\Control\\Print\\Printers";
const std::u16string kConnections = u"Printers\\Connections";
const std::u16string kDriverData = u"PrinterDriverData";
constexpr std::size_t kMaxName = 259;

using qv::narrow;
using qv::widen;

// Bounded read of a caller's name; nullopt when it is too long to be one.
std::optional<std::u16string> readName(const WCHAR* s) {
  // Reads at most 260 units: a name of 259 characters passes, while a 260th character that is not
  // the terminator gives nullopt. The caller checks for null first, since s is dereferenced at
  // once.
  std::u16string out;
  for (std::size_t i = 0; s[i]; ++i) {
    if (i >= kMaxName) return std::nullopt;
    out.push_back(s[i]);
  }
  return out;
}

// Folds ASCII letters only, so "LP" equals "lp" but accented letters must match exactly.
bool iequal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x < 0x80 && x >= u'a' && x <= u'z') x = char16_t(x - 0x20);
    if (y < 0x80 && y >= u'a' && y <= u'z') y = char16_t(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

// Owns one open key and closes it on scope exit. open and create overwrite h without closing what
// it held, so use one RegKey per key; a copy would close the same handle twice.
struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
  LONG open(HKEY root, const std::u16string& path, REGSAM sam) { return RegOpenKeyExW(root, path.c_str(), 0, sam, &h); }
  LONG create(HKEY root, const std::u16string& path, REGSAM sam, SECURITY_ATTRIBUTES* sa = nullptr) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, sam, sa, &h, nullptr);
  }
};

// The spooler's keys in the machine hive: LocalSystem and Administrators
// do everything, users read. Given at creation, so a key above that someone
// else made decides nothing about them.
struct MachineKeySecurity {
  std::vector<BYTE> sd;
  // The descriptor pointer stays null until every step below has worked; machineKeySecurity takes
  // null as its sign of failure.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  MachineKeySecurity() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr, admins = nullptr, users = nullptr;
    bool ok =
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users);
    // An ACCESS_ALLOWED_ACE already contains the first DWORD of its SID, so that DWORD is taken
    // off before the full SID lengths are added. With an 8-byte ACL header, three entries of 8
    // bytes and SIDs of 12, 16 and 16 bytes, the list takes 76 bytes.
    const DWORD entry = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    std::vector<BYTE> acl(
        ok ? sizeof(ACL) + 3 * entry + GetLengthSid(system) + GetLengthSid(admins) + GetLengthSid(users) : 0);
    auto* list = reinterpret_cast<PACL>(acl.data());
    SECURITY_DESCRIPTOR absolute{};
    ok = ok && InitializeAcl(list, DWORD(acl.size()), ACL_REVISION) &&
         AddAccessAllowedAceEx(list, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, system) &&
         AddAccessAllowedAceEx(list, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, admins) &&
         AddAccessAllowedAceEx(list, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_READ, users) &&
         InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&absolute, TRUE, list, FALSE);
    DWORD length = 0;
    // This first call just asks for the length; it fails for want of a buffer and leaves the size
    // in length. The self-relative form is needed because the absolute descriptor points into acl,
    // which is gone when the constructor returns.
    if (ok) MakeSelfRelativeSD(&absolute, nullptr, &length);
    sd.assign(length, 0);
    ok = ok && length && MakeSelfRelativeSD(&absolute, sd.data(), &length);
    // Points into sd's own storage, so sd must not be resized or the object copied after this.
    if (ok) sa.lpSecurityDescriptor = sd.data();
    // The access list holds copies of the SIDs, so they can be freed here, whether or not the
    // steps above succeeded.
    for (PSID sid : {system, admins, users})
      if (sid) FreeSid(sid);
  }
};

// Null when the descriptor could not be made: the key then inherits.
SECURITY_ATTRIBUTES* machineKeySecurity() {
  // Built once, on first use; the language makes the initialisation of a local static safe across
  // threads. Callers get a pointer into this object and do not free it.
  static MachineKeySecurity* made = new MachineKeySecurity;  // kept for the life of the process
  return made->sa.lpSecurityDescriptor ? &made->sa : nullptr;
}

// Gives an empty string for a missing value, a failed read and a type other than the two string
// types, so callers cannot tell these from a stored empty text. REG_EXPAND_SZ text is returned
// with its variables unexpanded.
std::u16string readString(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  // One character more than the stored size, which also leaves room for an odd byte count. "LPT1:"
  // stored with its terminator is 12 bytes: the buffer gets 7 characters, 6 are kept by the
  // resize, and the loop below strips the terminator to leave 5.
  std::u16string s(size / 2 + 1, u'\0');
  DWORD got = DWORD(s.size() * 2);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &got) != ERROR_SUCCESS) return {};
  s.resize(got / 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// The fallback also covers a value of the wrong type or size, so a string stored under the name is
// not taken for a number.
DWORD readDword(HKEY key, const char16_t* name, DWORD fallback) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return fallback;
  return v;
}

LONG writeString(HKEY key, const char16_t* name, std::u16string_view text) {
  std::u16string s(text);
  // REG_SZ sizes are in bytes and include the terminator: "lp" is written as 6 bytes. The copy in
  // s is there because a string_view need not be terminated.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), DWORD((s.size() + 1) * 2));
}

LONG writeDword(HKEY key, const char16_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Collects the names before the caller acts on them. Any error ends the list, the normal one being
// that no more items are left.
std::vector<std::u16string> subkeys(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Goes in as the capacity with the terminator and comes back as the length without it, so it
    // has to be set again in each round. Key names have at most 255 characters.
    DWORD cch = 256;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

enum class Version { Nt6, Nt5, OldNt };
// Decides where a connection's cache lies and whether it may be named by GUID. A failed query or a
// platform other than NT counts as OldNt.
Version systemVersion() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v) || v.dwPlatformId != 2 /* VER_PLATFORM_WIN32_NT */) return Version::OldNt;
  if (v.dwMajorVersion >= 6) return Version::Nt6;
  if (v.dwMajorVersion == 5) return Version::Nt5;
  return Version::OldNt;
}

// What one printer looks like to the spooler's callers.
struct PrinterInfo {
  std::u16string name;    // as opened: the queue name, or \\server\printer
  std::u16string server;  // \\server for a connection, else empty
  std::u16string share, port, driver, comment, location, printProcessor;
  DWORD attributes = 0;
  bool connection = false;
  HKEY dataRoot = HKEY_LOCAL_MACHINE;
  std::u16string dataKey;  // the key that holds PrinterDriverData
};

// Splits \\server\printer. For \\srv\lp the slash is found at 5, which gives "srv" and "lp";
// further backslashes between the two parts are skipped. Commas are refused because the connection
// keys use them as separators. The outputs may have been written even when the result is false.
bool splitConnection(std::u16string_view name, std::u16string& server, std::u16string& printer) {
  if (name.size() < 3 || name[0] != u'\\' || name[1] != u'\\') return false;
  std::size_t slash = name.find(u'\\', 2);
  if (slash == std::u16string_view::npos || slash == 2) return false;
  server = std::u16string(name.substr(2, slash - 2));
  std::size_t start = name.find_first_not_of(u'\\', slash);
  if (start == std::u16string_view::npos) return false;
  printer = std::u16string(name.substr(start));
  return printer.find(u'\\') == std::u16string::npos && server.find(u',') == std::u16string::npos &&
         printer.find(u',') == std::u16string::npos;
}

// Values that are missing come back as empty strings, so a sparse key still gives a usable record.
// Attributes are left to the callers, whose defaults differ.
void fillFromKey(HKEY key, PrinterInfo& p) {
  p.share = readString(key, u"Share Name");
  p.port = readString(key, u"Port");
  p.driver = readString(key, u"Printer Driver");
  p.comment = readString(key, u"Description");
  p.location = readString(key, u"Location");
  p.printProcessor = readString(key, u"Print Processor");
}

LONG findLocal(const std::u16string& name, PrinterInfo& p) {
  RegKey k;
  LONG err = k.open(HKEY_LOCAL_MACHINE, kPrinters + u"\\" + name, KEY_READ);
  // A key that is not there means an unknown printer to the caller; other failures, such as denied
  // access, keep their code.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_BAD_PATHNAME) return ERROR_INVALID_PRINTER_NAME;
  if (err) return err;
  // The stored name may differ from the key's, so it is preferred for display, while dataKey below
  // is built from the key name that was actually opened.
  p.name = readString(k.h, u"Name");
  if (p.name.empty()) p.name = name;
  fillFromKey(k.h, p);
  p.attributes = readDword(k.h, u"Attributes", PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
  p.dataRoot = HKEY_LOCAL_MACHINE;
  p.dataKey = kPrinters + u"\\" + name;
  return ERROR_SUCCESS;
}

// A connection by its printer part, or by the share name its server gives.
LONG findConnection(const std::u16string& server, const std::u16string& printer, PrinterInfo& p) {
  RegKey all;
  if (all.open(HKEY_CURRENT_USER, kConnections, KEY_READ) != ERROR_SUCCESS) return ERROR_INVALID_PRINTER_NAME;
  for (const std::u16string& sub : subkeys(all.h)) {
    std::u16string s, pr;
    // Connection keys are named ",,server,printer". For ",,srv,lp" the comma is found at 5, so the
    // server is characters 2 to 4 and the printer starts at 6. Names of another form are passed
    // over.
    if (sub.size() < 3 || sub[0] != u',' || sub[1] != u',') continue;
    std::size_t comma = sub.find(u',', 2);
    if (comma == std::u16string::npos) continue;
    s = sub.substr(2, comma - 2);
    pr = sub.substr(comma + 1);
    if (!iequal(s, server)) continue;
    RegKey c;
    if (c.open(all.h, sub, KEY_READ) != ERROR_SUCCESS) continue;
    // The GUID names the cache key only on Nt6 and when there is one; otherwise the printer part
    // does. addConnection and deleteConnection apply the same rule, and all three must change
    // together.
    std::u16string guid = readString(c.h, u"GuidPrinter");
    std::u16string cache =
        qv::spool::connectionCachePath(s, guid.empty() || systemVersion() != Version::Nt6 ? pr : guid);
    RegKey ck;
    bool haveCache = ck.open(HKEY_LOCAL_MACHINE, cache, KEY_READ) == ERROR_SUCCESS;
    // A fresh record for each candidate, so that p stays untouched unless a connection matches and
    // no strings carry over from one that did not.
    PrinterInfo q;
    if (haveCache) fillFromKey(ck.h, q);
    // The share name can only be compared when the cache could be read. A connection without a
    // cache is therefore found by its printer part alone.
    if (!iequal(pr, printer) && !(haveCache && !q.share.empty() && iequal(q.share, printer))) continue;
    // The name is rebuilt from the key and not from the request: a printer "lp" shared as "HP" on
    // srv gets the name \\srv\lp even when opened as \\srv\HP.
    q.name = u"\\\\" + s + u"\\" + pr;
    q.server = u"\\\\" + s;
    if (q.share.empty()) q.share = pr;
    q.attributes = haveCache ? readDword(ck.h, u"Attributes", PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_NETWORK)
                             : PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_NETWORK;
    q.connection = true;
    q.dataRoot = HKEY_LOCAL_MACHINE;
    q.dataKey = cache;
    p = std::move(q);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PRINTER_NAME;
}

// A leading backslash means a connection, anything else a local queue. A backslash further on is
// refused, as it would step into a subkey: "lp\PrinterDriverData" would otherwise open that key as
// if it were a printer.
LONG findPrinter(const std::u16string& name, PrinterInfo& p) {
  if (name.empty()) return ERROR_INVALID_PRINTER_NAME;
  std::u16string server, printer;
  if (name[0] == u'\\') {
    if (!splitConnection(name, server, printer)) return ERROR_INVALID_PRINTER_NAME;
    return findConnection(server, printer, p);
  }
  if (name.find(u'\\') != std::u16string::npos) return ERROR_INVALID_PRINTER_NAME;
  return findLocal(name, p);
}

constexpr std::uint32_t kMagic = 0x50524E54;  // "PRNT"
struct PrinterHandle {
  std::uint32_t magic = kMagic;
  PrinterInfo info;
  ACCESS_MASK access = 0;
  // Tells handles apart over time. The HANDLE is the record's address, which the allocator may
  // give out again after a close, while the serial is counted up for each open.
  std::uint64_t serial = 0;
};
std::atomic<std::uint64_t> nextSerial{1};

// mu guards the map, not the records. A caller takes its shared_ptr under the lock and then works
// without it.
struct HandleTable {
  std::mutex mu;
  std::unordered_map<HANDLE, std::shared_ptr<PrinterHandle>> map;
};
HandleTable& table() {
  // Kept on the heap and not destroyed, so calls that arrive during process exit still find a
  // table.
  static HandleTable* t = new HandleTable;
  return *t;
}

// Compares the handle as a key and does not dereference it, so a stale or made-up value just gives
// null. The returned shared_ptr keeps the record alive if another thread closes the handle
// meanwhile.
std::shared_ptr<PrinterHandle> lookup(HANDLE h) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(h);
  return it == t.map.end() ? nullptr : it->second;
}

BOOL openPrinter(const WCHAR* name, LPHANDLE out, ACCESS_MASK access) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = nullptr;
  if (!name) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  auto n = readName(name);
  if (!n) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  auto h = std::make_shared<PrinterHandle>();
  if (LONG err = findPrinter(*n, h->info)) {
    SetLastError(DWORD(err));
    return FALSE;
  }
  // Administering a printer means changing its key; using it, reading it.
  if (access & GENERIC_ALL) access |= PRINTER_ALL_ACCESS;
  if (access & GENERIC_READ) access |= PRINTER_READ;
  // Any one of these rights asks for a writable key. PRINTER_ALL_ACCESS contains them, so a user
  // who may only read the key is refused here with the registry's own error, not at the first
  // write.
  bool admin = access & (PRINTER_ACCESS_ADMINISTER | WRITE_DAC | WRITE_OWNER | DELETE);
  // Opened as a test of the caller's rights and closed again on return; later calls open the key
  // anew.
  RegKey k;
  LONG err = k.open(h->info.dataRoot, h->info.dataKey, admin ? KEY_READ | KEY_WRITE : KEY_READ);
  // findConnection accepts a connection whose cache is missing, so opening it for use must work
  // too. Administering needs the key and still fails.
  if (err == ERROR_FILE_NOT_FOUND && h->info.connection && !admin) err = ERROR_SUCCESS;  // no cached data yet
  if (err) {
    SetLastError(DWORD(err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : err));
    return FALSE;
  }
  h->access = access | PRINTER_ACCESS_USE;
  h->serial = nextSerial.fetch_add(1);
  // Taken before h is moved into the table, since h is empty afterwards.
  HANDLE handle = h.get();
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    t.map.emplace(handle, std::move(h));
  }
  *out = handle;
  return TRUE;
}

std::u16string dataPath(const PrinterInfo& p) { return p.dataKey + u"\\" + kDriverData; }

// The handle's record with the attributes as they stand now: SetPrinter
// and other processes change them after the handle was opened.
PrinterInfo current(const PrinterHandle& h) {
  PrinterInfo p = h.info;
  RegKey k;
  // Only the attributes are read again; the name, port and other strings stay as they were at
  // opening. If the key can no longer be opened, the attributes from then are kept as well.
  if (k.open(p.dataRoot, p.dataKey, KEY_QUERY_VALUE) == ERROR_SUCCESS)
    p.attributes = readDword(k.h, u"Attributes", p.attributes);
  return p;
}

// ---------------------------------------------------------------- info records

// Lays records out the Win32 way: the records first, their strings after.
class Packer {
 public:
  Packer(std::size_t recordSize, std::size_t count, bool wide) : rec_(recordSize), count_(count), wide_(wide) {}
  // Must count exactly what put writes, as put has no bounds check. In the narrow case this relies
  // on narrow giving one byte per character. A null entry takes no space.
  std::size_t size(const std::vector<std::vector<const std::u16string*>>& strings) const {
    std::size_t n = rec_ * count_;
    for (const auto& list : strings)
      for (const auto* s : list)
        if (s) n += (s->size() + 1) * (wide_ ? 2 : 1);
    return n;
  }
  // Writes one string at the cursor and gives its address.
  void* put(BYTE* base, std::size_t& cursor, const std::u16string* s) const {
    if (!s) return nullptr;
    BYTE* at = base + cursor;
    if (wide_) {
      std::memcpy(at, s->c_str(), (s->size() + 1) * 2);
      cursor += (s->size() + 1) * 2;
    } else {
      std::string n = narrow(*s);
      std::memcpy(at, n.c_str(), n.size() + 1);
      cursor += n.size() + 1;
    }
    return at;
  }

 private:
  std::size_t rec_, count_;
  bool wide_;
};

// 0 marks a level that is not supported, which packRecords turns into ERROR_INVALID_LEVEL.
std::size_t recordSize(DWORD level, bool wide) {
  switch (level) {
    case 1:
      return wide ? sizeof(PRINTER_INFO_1W) : sizeof(PRINTER_INFO_1A);
    case 2:
      return wide ? sizeof(PRINTER_INFO_2W) : sizeof(PRINTER_INFO_2A);
    case 4:
      return wide ? sizeof(PRINTER_INFO_4W) : sizeof(PRINTER_INFO_4A);
    case 5:
      return wide ? sizeof(PRINTER_INFO_5W) : sizeof(PRINTER_INFO_5A);
    default:
      return 0;
  }
}

// The strings of one record at a level, in the order the fields take them.
std::vector<const std::u16string*> recordStrings(const PrinterInfo& p, DWORD level, std::u16string& description) {
  switch (level) {
    case 1:
      description = p.name + u"," + p.driver + u"," + p.location;
      return {&description, &p.name, &p.comment};
    case 2:
      return {p.connection ? &p.server : nullptr,
              &p.name,
              &p.share,
              &p.port,
              &p.driver,
              &p.comment,
              &p.location,
              &p.printProcessor};
    case 4:
      return {&p.name, p.connection ? &p.server : nullptr};
    case 5:
      return {&p.name, &p.port};
    default:
      return {};
  }
}

// The string fields of the A and W records have the same places, so one
// writer serves both with char pointers in the narrow case.
template <typename I1, typename I2, typename I4, typename I5, typename Str>
void writeRecord(BYTE* rec, const PrinterInfo& p, DWORD level, const std::vector<void*>& s) {
  // s holds one address per entry of recordStrings for the same level, so an index here must exist
  // in that list. Each record is cleared before it is filled, which leaves the fields not named
  // below zero or null.
  auto str = [&](std::size_t i) { return static_cast<Str>(s[i]); };
  switch (level) {
    case 1: {
      auto* r = reinterpret_cast<I1*>(rec);
      *r = I1{};
      r->Flags = 0x00800000;  // PRINTER_ENUM_ICON8: a printer
      r->pDescription = str(0), r->pName = str(1), r->pComment = str(2);
      break;
    }
    case 2: {
      auto* r = reinterpret_cast<I2*>(rec);
      *r = I2{};
      r->pServerName = str(0), r->pPrinterName = str(1), r->pShareName = str(2), r->pPortName = str(3);
      r->pDriverName = str(4), r->pComment = str(5), r->pLocation = str(6), r->pPrintProcessor = str(7);
      r->Attributes = p.attributes;
      r->Priority = 1;
      r->DefaultPriority = 1;
      break;
    }
    case 4: {
      auto* r = reinterpret_cast<I4*>(rec);
      *r = I4{};
      r->pPrinterName = str(0), r->pServerName = str(1), r->Attributes = p.attributes;
      break;
    }
    case 5: {
      auto* r = reinterpret_cast<I5*>(rec);
      *r = I5{};
      r->pPrinterName = str(0), r->pPortName = str(1), r->Attributes = p.attributes;
      r->DeviceNotSelectedTimeout = 15000;
      r->TransmissionRetryTimeout = 45000;
      break;
    }
  }
}

BOOL packRecords(const std::vector<PrinterInfo>& list, DWORD level, bool wide, LPBYTE buf, DWORD cbBuf, LPDWORD needed,
                 LPDWORD returned) {
  std::size_t rec = recordSize(level, wide);
  if (!rec) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  // Sized in advance because strings keeps pointers to these elements; growing the vector later
  // would move them.
  std::vector<std::u16string> descriptions(list.size());
  std::vector<std::vector<const std::u16string*>> strings;
  for (std::size_t i = 0; i < list.size(); ++i) strings.push_back(recordStrings(list[i], level, descriptions[i]));
  Packer packer(rec, list.size(), wide);
  std::size_t total = packer.size(strings);
  // The size is reported in a DWORD, so a larger total is refused before it could be cut short.
  if (total > 0xFFFFFFFFu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Set before the buffer is looked at, so the usual first call with no buffer learns the size.
  // GetPrinter passes null for returned, having a single record and no count to give.
  if (needed) *needed = DWORD(total);
  if (returned) *returned = 0;
  if (!buf || cbBuf < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Strings start after the last record; put moves the cursor on with each one, so they follow one
  // another through all records.
  std::size_t cursor = rec * list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<void*> ptrs;
    for (const auto* s : strings[i]) ptrs.push_back(packer.put(buf, cursor, s));
    BYTE* at = buf + rec * i;
    if (wide)
      writeRecord<PRINTER_INFO_1W, PRINTER_INFO_2W, PRINTER_INFO_4W, PRINTER_INFO_5W, LPWSTR>(at, list[i], level, ptrs);
    else
      writeRecord<PRINTER_INFO_1A, PRINTER_INFO_2A, PRINTER_INFO_4A, PRINTER_INFO_5A, LPSTR>(at, list[i], level, ptrs);
  }
  if (returned) *returned = DWORD(list.size());
  return TRUE;
}

// Lists the sources the flags name, local queues first. The registry is read afresh on each call,
// so the size can change between asking for it and fetching the records, and a caller may have to
// ask again.
BOOL enumPrinters(DWORD flags, DWORD level, bool wide, LPBYTE buf, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
  if (!needed || !returned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<PrinterInfo> list;
  if (flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_NAME)) {
    RegKey k;
    if (k.open(HKEY_LOCAL_MACHINE, kPrinters, KEY_READ) == ERROR_SUCCESS)
      for (const std::u16string& name : subkeys(k.h)) {
        PrinterInfo p;
        // A key that went away or cannot be read since the names were taken is left out, and the
        // rest are still listed.
        if (findLocal(name, p) == ERROR_SUCCESS) list.push_back(std::move(p));
      }
  }
  if (flags & PRINTER_ENUM_CONNECTIONS) {
    RegKey k;
    if (k.open(HKEY_CURRENT_USER, kConnections, KEY_READ) == ERROR_SUCCESS)
      for (const std::u16string& sub : subkeys(k.h)) {
        // A search that starts past the end gives npos, so short names do no harm here; the size
        // test on the next line has to come before the compare.
        std::size_t comma = sub.find(u',', 2);
        if (sub.size() < 3 || sub.compare(0, 2, u",,") != 0 || comma == std::u16string::npos) continue;
        PrinterInfo p;
        if (findConnection(sub.substr(2, comma - 2), sub.substr(comma + 1), p) == ERROR_SUCCESS)
          list.push_back(std::move(p));
      }
  }
  return packRecords(list, level, wide, buf, cbBuf, needed, returned);
}

DWORD getData(HANDLE hPrinter, const std::u16string& name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed,
              bool wide) {
  auto h = lookup(hPrinter);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!needed) return ERROR_INVALID_PARAMETER;
  bool handled = false;
  // Hands over what the handle was opened with. When handled comes back true the answer is final,
  // whatever its code, and the registry is not consulted.
  qv::spool::detail::HandleView view{h->serial, h->info.name, h->info.dataRoot, h->info.dataKey, h->access};
  DWORD answered = qv::spool::detail::printerSideRead(view, name, type, data, size, needed, handled);
  if (handled) return answered;
  RegKey k;
  LONG err = k.open(h->info.dataRoot, dataPath(h->info), KEY_QUERY_VALUE);
  if (err) return DWORD(err == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : err);
  DWORD t = 0, cb = data ? size : 0;
  // The narrow call goes through RegQueryValueExA so that the registry converts string data too,
  // not just the value's name.
  if (wide) {
    err = RegQueryValueExW(k.h, name.c_str(), nullptr, &t, data, &cb);
  } else {
    std::string n = narrow(name);
    err = RegQueryValueExA(k.h, n.c_str(), nullptr, &t, data, &cb);
  }
  // The registry reports success when asked for a size without a buffer. Callers expect
  // ERROR_MORE_DATA: a 10-byte value with null data gives that code and 10 in *needed, while an
  // empty value keeps ERROR_SUCCESS.
  if (err == ERROR_SUCCESS && !data && cb > 0) err = ERROR_MORE_DATA;
  if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
    *needed = cb;
    if (type) *type = t;
  }
  return DWORD(err);
}

DWORD setData(HANDLE hPrinter, const std::u16string& name, DWORD type, LPBYTE data, DWORD cb, bool wide) {
  auto h = lookup(hPrinter);
  if (!h) return ERROR_INVALID_HANDLE;
  // Checks the rights granted at opening. The registry applies its own check as well when the key
  // is opened for writing.
  if (!(h->access & PRINTER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
  // Null data with a zero size is let through, as it stores an empty value.
  if (cb && !data) return ERROR_INVALID_PARAMETER;
  RegKey k;
  // create and not open: a printer that never had data gets its PrinterDriverData key with the
  // first value.
  LONG err = k.create(h->info.dataRoot, dataPath(h->info), KEY_SET_VALUE);
  if (err) return DWORD(err);
  if (wide) return DWORD(RegSetValueExW(k.h, name.c_str(), 0, type, data, cb));
  std::string n = narrow(name);
  return DWORD(RegSetValueExA(k.h, n.c_str(), 0, type, data, cb));
}

}  // namespace

extern "C" {

BOOL WINAPI OpenPrinterW(LPWSTR name, LPHANDLE out, LPPRINTER_DEFAULTSW defaults) {
  return openPrinter(name, out, defaults ? defaults->DesiredAccess : PRINTER_ACCESS_USE);
}

BOOL WINAPI OpenPrinterA(LPSTR name, LPHANDLE out, LPPRINTER_DEFAULTSA defaults) {
  // Goes through openPrinter all the same, so that *out is cleared and the error matches the wide
  // call.
  if (!name) return openPrinter(nullptr, out, 0);
  // Reads at most 260 characters. A longer name arrives cut to 260, which readName then refuses,
  // so it cannot pass as a shorter valid name.
  std::u16string w = widen(std::string_view(name, strnlen(name, kMaxName + 1)));
  return openPrinter(w.c_str(), out, defaults ? defaults->DesiredAccess : PRINTER_ACCESS_USE);
}

BOOL WINAPI ClosePrinter(HANDLE h) {
  // Takes the record out of the table so that handleClosed runs after the lock is released. It
  // could otherwise not look a handle up without blocking on the same mutex. Of two threads
  // closing one handle, just one finds it.
  std::shared_ptr<PrinterHandle> closed;
  {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = h ? t.map.find(h) : t.map.end();
    if (it == t.map.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closed = std::move(it->second);
    t.map.erase(it);
  }
  qv::spool::detail::handleClosed(closed->serial, closed->info.name);
  return TRUE;
}

DWORD WINAPI GetPrinterDataW(HANDLE h, LPWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
  if (!name) return ERROR_INVALID_PARAMETER;
  auto n = readName(name);
  if (!n) return ERROR_INVALID_PARAMETER;
  return getData(h, *n, type, data, size, needed, true);
}

DWORD WINAPI GetPrinterDataA(HANDLE h, LPSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
  // The length is tested before widen reads the name up to its terminator. Errors are returned as
  // codes here, and the last error is not set.
  if (!name || strnlen(name, kMaxName + 1) > kMaxName) return ERROR_INVALID_PARAMETER;
  return getData(h, widen(name), type, data, size, needed, false);
}

DWORD WINAPI SetPrinterDataW(HANDLE h, LPWSTR name, DWORD type, LPBYTE data, DWORD cb) {
  if (!name) return ERROR_INVALID_PARAMETER;
  auto n = readName(name);
  if (!n) return ERROR_INVALID_PARAMETER;
  return setData(h, *n, type, data, cb, true);
}

DWORD WINAPI SetPrinterDataA(HANDLE h, LPSTR name, DWORD type, LPBYTE data, DWORD cb) {
  if (!name || strnlen(name, kMaxName + 1) > kMaxName) return ERROR_INVALID_PARAMETER;
  return setData(h, widen(name), type, data, cb, false);
}

// The name argument is ignored; PRINTER_ENUM_NAME lists the local queues just as
// PRINTER_ENUM_LOCAL does.
BOOL WINAPI EnumPrintersW(DWORD flags, LPWSTR, DWORD level, LPBYTE buf, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
  return enumPrinters(flags, level, true, buf, cbBuf, needed, returned);
}

BOOL WINAPI EnumPrintersA(DWORD flags, LPSTR, DWORD level, LPBYTE buf, DWORD cbBuf, LPDWORD needed, LPDWORD returned) {
  return enumPrinters(flags, level, false, buf, cbBuf, needed, returned);
}

BOOL WINAPI GetPrinterW(HANDLE h, DWORD level, LPBYTE buf, DWORD cbBuf, LPDWORD needed) {
  auto p = lookup(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return packRecords({current(*p)}, level, true, buf, cbBuf, needed, nullptr);
}

BOOL WINAPI GetPrinterA(HANDLE h, DWORD level, LPBYTE buf, DWORD cbBuf, LPDWORD needed) {
  auto p = lookup(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return packRecords({current(*p)}, level, false, buf, cbBuf, needed, nullptr);
}

}  // extern "C"

// ---------------------------------------------------------------- set-up helpers

namespace qv::spool::detail {

// Gives the printer side the same view that getData passes to it. out is left alone when the
// handle is unknown.
bool viewHandle(HANDLE h, HandleView& out) {
  auto p = lookup(h);
  if (!p) return false;
  out = HandleView{p->serial, p->info.name, p->info.dataRoot, p->info.dataKey, p->access};
  return true;
}

}  // namespace qv::spool::detail

namespace qv::spool {

DriverValue dwordValue(std::u16string name, DWORD value) {
  DriverValue v{std::move(name), REG_DWORD, std::vector<BYTE>(4)};
  std::memcpy(v.data.data(), &value, 4);
  return v;
}

DriverValue stringValue(std::u16string name, std::u16string_view text) {
  // The bytes are zeroed with two to spare, which become the terminator: "lp" makes 6 bytes, of
  // which the copy fills 4.
  DriverValue v{std::move(name), REG_SZ, std::vector<BYTE>((text.size() + 1) * 2, 0)};
  std::memcpy(v.data.data(), text.data(), text.size() * 2);
  return v;
}

// Gives a path below HKEY_LOCAL_MACHINE that ends in server\Printers\name. The server comes
// without its leading backslashes, and the caller decides whether the last part is a printer or a
// GUID.
std::u16string connectionCachePath(std::u16string_view server, std::u16string_view printerOrGuid) {
  std::u16string base;
  switch (systemVersion()) {
    case Version::Nt6:
      base =
          u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\Client Side Rendering Print "
          u"Provider\\Servers\\";
      break;
    case Version::Nt5:
      base = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\LanMan Print Services\\Servers\\";
      break;
    case Version::OldNt:
      base = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Providers\\LanMan Print Services\\Servers\\";
      break;
  }
  return base + std::u16string(server) + u"\\Printers\\" + std::u16string(printerOrGuid);
}

// Guards the paths built from names. An empty name would aim the tree deletes below at the whole
// Printers key, a backslash would reach into subkeys, and a comma would break the split of a
// connection's key name.
static bool plainName(std::u16string_view s) {
  return !s.empty() && s.size() <= kMaxName && s.find_first_of(u"\\,") == std::u16string_view::npos;
}

static LONG writeDriverData(HKEY printerKey, const std::vector<DriverValue>& values) {
  RegKey d;
  // Creates the key even when there are no values, so a new printer has a PrinterDriverData key
  // from the start. The first value that fails ends the writing.
  if (LONG err = d.create(printerKey, kDriverData, KEY_ALL_ACCESS)) return err;
  for (const DriverValue& v : values)
    if (LONG err = RegSetValueExW(d.h, v.name.c_str(), 0, v.type, v.data.data(), DWORD(v.data.size()))) return err;
  return ERROR_SUCCESS;
}

LONG addPrinter(const LocalPrinter& p) {
  if (!plainName(p.name)) return ERROR_INVALID_PRINTER_NAME;
  std::u16string path = kPrinters + u"\\" + p.name;
  // Clears what an earlier printer of this name left, such as driver data the new one does not
  // have. The security attributes matter here too, since the registry ignores them for a key that
  // already exists. The result is not used, as a new name has nothing to delete.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  RegKey k;
  if (LONG err = k.create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, machineKeySecurity())) return err;
  LONG err = writeString(k.h, u"Name", p.name);
  if (!err) err = writeString(k.h, u"Share Name", p.shareName);
  if (!err) err = writeString(k.h, u"Port", p.port);
  if (!err) err = writeString(k.h, u"Printer Driver", p.driver);
  if (!err) err = writeString(k.h, u"Print Processor", p.printProcessor);
  // The shared bit follows from a share name and need not be set by the caller; without one, the
  // attributes are stored as given.
  if (!err) err = writeDword(k.h, u"Attributes", p.attributes | (p.shareName.empty() ? 0 : PRINTER_ATTRIBUTE_SHARED));
  if (!err) err = writeDriverData(k.h, p.driverData);
  return err;
}

LONG addPrinter(std::u16string_view name, const std::vector<DriverValue>& driverData) {
  LocalPrinter p;
  p.name = name;
  p.driverData = driverData;
  return addPrinter(p);
}

LONG deletePrinter(std::u16string_view name) {
  if (!plainName(name)) return ERROR_INVALID_PRINTER_NAME;
  std::u16string path = kPrinters + u"\\" + std::u16string(name);
  // Removes the printer's subkeys with it and returns the registry's code. Handles already open
  // stay in the table until they are closed.
  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

LONG addConnection(const Connection& c) {
  if (!plainName(c.server) || !plainName(c.printer)) return ERROR_INVALID_PRINTER_NAME;
  // The form findConnection splits: server "srv" and printer "lp" give ",,srv,lp".
  std::u16string path = kConnections + u"\\,," + c.server + u"," + c.printer;
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegKey k;
  if (LONG err = k.create(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS)) return err;
  LONG err = writeString(k.h, u"Server", u"\\\\" + c.server);
  if (!err) err = writeString(k.h, u"Provider", u"win32spl.dll");
  if (!err && !c.guidPrinter.empty()) err = writeString(k.h, u"GuidPrinter", c.guidPrinter);
  if (err) return err;
  bool byGuid = !c.guidPrinter.empty() && systemVersion() == Version::Nt6;
  std::u16string cache = connectionCachePath(c.server, byGuid ? c.guidPrinter : c.printer);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, cache.c_str());
  RegKey ck;
  if (LONG e = ck.create(HKEY_LOCAL_MACHINE, cache, KEY_ALL_ACCESS, machineKeySecurity())) return e;
  err = writeString(ck.h, u"Name", u"\\\\" + c.server + u"\\" + c.printer);
  // Always stored, with the printer's own name standing in for a missing share, so that
  // findConnection has a share to compare.
  if (!err) err = writeString(ck.h, u"Share Name", c.shareName.empty() ? c.printer : c.shareName);
  if (!err) err = writeDword(ck.h, u"Attributes", c.attributes);
  if (!err) err = writeDriverData(ck.h, c.driverData);
  return err;
}

LONG deleteConnection(std::u16string_view server, std::u16string_view printer) {
  if (!plainName(server) || !plainName(printer)) return ERROR_INVALID_PRINTER_NAME;
  std::u16string path = kConnections + u"\\,," + std::u16string(server) + u"," + std::u16string(printer);
  RegKey k;
  // The GUID in the user's key leads to the cache, so it must be read before that key is deleted.
  // If the key cannot be opened the cache is left alone, and the result comes from the delete
  // below.
  if (k.open(HKEY_CURRENT_USER, path, KEY_READ) == ERROR_SUCCESS) {
    std::u16string guid = readString(k.h, u"GuidPrinter");
    bool byGuid = !guid.empty() && systemVersion() == Version::Nt6;
    std::u16string cache = connectionCachePath(server, byGuid ? guid : std::u16string(printer));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, cache.c_str());
  }
  return RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
}

}  // namespace qv::spool
