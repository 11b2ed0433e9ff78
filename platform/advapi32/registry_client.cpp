// The registry calls of this process, made in the object server: it holds
// the hives and checks every call against the stored descriptors. A key
// handle here is the server's number for the key.
#include <cstring>

#include "internal.h"
#include "qv/kobject.h"
#include "qv/objproto.h"
#include "qv/registry.h"
#include "win32/kernel32.h"

namespace qv::adv {
namespace {

namespace proto = qv::proto;

// Turns registry operations into request frames, sends them through callAbout to the object server
// and decodes the replies. A call starts with keyRequest, which puts the key's number first, then
// adds its arguments and reads the reply fields in a fixed order. callAbout sends this process's
// hive paths ahead of a request on a predefined key, and wraps the request with a mutex number
// while an UnderMutex scope is open on the thread. Two thread-local variables carry state between
// calls: the parameters last sent and the innermost UnderMutex.
std::uint64_t keyValue(HKEY k) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(k)); }

// Where this process keeps its hives, told to a private server whenever it
// changed since the connection last heard it. The machine's server keeps
// its own and ignores this.
struct Params {
  std::uint64_t conn = 0;
  std::string text[4];
};
thread_local Params tSent;

bool sendParams() {
  Params now;
  now.conn = qv::kobj::serverConnectionId();
  now.text[0] = qv::reg::hiveFile(HKEY_LOCAL_MACHINE);
  now.text[1] = qv::reg::hiveFile(HKEY_CURRENT_CONFIG);
  now.text[2] = qv::reg::hiveFile(HKEY_CURRENT_USER);
  now.text[3] = qv::reg::bootId();
  // The connection id is part of the comparison, so a new connection gets the paths again even
  // when none of the four strings changed.
  bool same = now.conn == tSent.conn;
  for (int i = 0; same && i < 4; ++i) same = now.text[i] == tSent.text[i];
  if (same) return true;
  proto::Writer w = proto::Writer::request(proto::kRegParams);
  for (const auto& t : now.text) w.str8(t);
  qv::kobj::ServerReply r;
  if (!qv::kobj::serverCall(w.frame(), r)) return false;
  if (r.status != 0) {
    SetLastError(r.status);
    return false;
  }
  // Recorded only after the server accepted the parameters; after a failure the next call on a
  // predefined key sends them again.
  tSent = now;
  return true;
}

// The request as one to run under the thread's mutex.
std::vector<std::uint8_t> underMutex(std::uint32_t mutex, const std::vector<std::uint8_t>& frame) {
  ByteReader fields(frame);
  // Skips the header of the inner frame. Its operation code is carried over by requestOp, so the
  // wrapped form is the mutex number, the operation and then the original fields unchanged.
  fields.skip(proto::kFieldsAt);
  proto::Writer w = proto::Writer::request(proto::kLocked);
  w.u32(mutex);
  w.u16(proto::requestOp(frame));
  w.raw(fields.rest());
  return w.frame();
}

// A request about a key; the status of the reply, or an error when the
// server is out of reach. A request that names a kernel object of this
// process (`object`) goes only to the server instance that made it.
LONG callAbout(HKEY key, proto::Writer& w, qv::kobj::ServerReply& r, HANDLE object = nullptr) {
  if (!key) return ERROR_INVALID_HANDLE;
  // Only predefined keys depend on the hive paths here; a key number that the server gave out goes
  // without them. sendParams leaves its reason in the last error.
  if (isPredefined(key) && !sendParams()) return LONG(GetLastError());
  if (qv::reg::UnderMutex* locked = qv::reg::UnderMutex::current()) {
    const std::uint32_t mutex = qv::kobj::serverMutex(locked->mutex());
    // With no server number for the mutex there is nothing to run the request under, so it is not
    // sent at all.
    if (mutex == 0) {
      locked->markNotTaken();
      return ERROR_LOCK_VIOLATION;
    }
    // Must be read before the call: afterwards it could not tell a mutex this thread already held
    // from one the server took for this request.
    const bool ownedBefore = qv::kobj::threadOwnsMutex(locked->mutex());
    if (!qv::kobj::serverCallAbout(locked->mutex(), underMutex(mutex, w.frame()), r)) {
      const DWORD err = GetLastError();
      if (err != ERROR_INVALID_HANDLE) return LONG(err);
      // The mutex is of a server instance that is gone: the caller takes it afresh.
      locked->markNotTaken();
      return ERROR_LOCK_VIOLATION;
    }
    // The registry calls use nothing but the status and body of a reply, so a descriptor that came
    // with it is closed here and does not leak.
    if (r.fd >= 0) ::close(r.fd);
    if (r.status == proto::kNotTaken) {
      locked->markNotTaken();
      return ERROR_LOCK_VIOLATION;
    }
    // A mutex that the thread owned before the call is already on record and must not be adopted a
    // second time.
    if (r.status != 0 && !ownedBefore) {
      // The server kept the mutex it took for the failed call.
      qv::kobj::adoptMutex(locked->mutex());
      locked->markHeld();
    }
    return LONG(r.status);
  }
  if (!(object ? qv::kobj::serverCallAbout(object, w.frame(), r) : qv::kobj::serverCall(w.frame(), r)))
    return LONG(GetLastError());
  if (r.fd >= 0) ::close(r.fd);
  return LONG(r.status);
}

proto::Writer keyRequest(std::uint16_t op, HKEY key) {
  proto::Writer w = proto::Writer::request(op);
  w.u64(keyValue(key));
  return w;
}

void optText(proto::Writer& w, const WCHAR* s) {
  // The leading byte keeps a null string apart from an empty one: null goes as 0 and an empty
  // string, u"" as 1 and an empty string.
  w.u8(s ? 1 : 0);
  w.str16(s ? std::u16string_view(s, wlen(s, 32768)) : std::u16string_view());
}

bool writeDescriptor(const void* sd, std::vector<std::uint8_t>& out) {
  Descriptor d;
  // The caller gives only a pointer, so the length passed is a bound that is never reached and the
  // descriptor's own fields set its extent.
  if (!readDescriptor(sd, SIZE_MAX / 2, d)) return false;
  out = toSelfRelative(d);
  return true;
}

// Kernel objects made with a descriptor send it through this library.
[[maybe_unused]] const bool kWriter = [] {
  qv::kobj::setDescriptorWriter(writeDescriptor);
  return true;
}();

LONG readKey(qv::kobj::ServerReply& r, PHKEY out, LPDWORD disposition) {
  proto::Reader rd(r.body);
  std::uint64_t n = 0;
  std::uint32_t disp = 0;
  // The disposition is read only when asked for, and *out is written only once the fields have
  // parsed, so a short reply leaves it as the caller set it.
  if (!rd.u64(n) || (disposition && !rd.u32(disp))) return ERROR_REGISTRY_IO_FAILED;
  *out = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(n));
  if (disposition) *disposition = disp;
  return ERROR_SUCCESS;
}

}  // namespace

LONG openKey(HKEY hKey, const WCHAR* sub, REGSAM sam, PHKEY out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  proto::Writer w = keyRequest(proto::kRegOpen, hKey);
  optText(w, sub);
  w.u32(sam);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  return readKey(r, out, nullptr);
}

LONG createKey(HKEY hKey, const WCHAR* sub, const WCHAR* cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
               PHKEY out, LPDWORD disposition) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  proto::Writer w = keyRequest(proto::kRegCreate, hKey);
  optText(w, sub);
  optText(w, cls);
  w.u32(options);
  w.u32(sam);
  Bytes sd;
  // The descriptor is converted to its self-relative form before anything is sent, since pointers
  // of this process mean nothing to the server. One that can't be read ends the call here and no
  // key is created.
  if (sa && sa->lpSecurityDescriptor && !writeDescriptor(sa->lpSecurityDescriptor, sd))
    return ERROR_INVALID_SECURITY_DESCR;
  w.u8(sa && sa->lpSecurityDescriptor ? 1 : 0);
  w.bytes(sd);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  // The create reply is read with its disposition whether or not the caller wants it; the caller's
  // variable is set only on success.
  DWORD disp = 0;
  LONG err = readKey(r, out, &disp);
  if (err == ERROR_SUCCESS && disposition) *disposition = disp;
  return err;
}

LONG closeKey(HKEY hKey) {
  // Predefined keys are constants, not numbers the server gave out, so closing one succeeds
  // without a request.
  if (isPredefined(hKey)) return ERROR_SUCCESS;
  proto::Writer w = keyRequest(proto::kRegClose, hKey);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG deleteKey(HKEY hKey, const WCHAR* sub) {
  // Unlike deleteTree, which passes a null name on to the server, this call needs a subkey name.
  // An empty name is not null and is sent.
  if (!sub) return ERROR_INVALID_PARAMETER;
  proto::Writer w = keyRequest(proto::kRegDelete, hKey);
  optText(w, sub);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG deleteTree(HKEY hKey, const WCHAR* sub) {
  proto::Writer w = keyRequest(proto::kRegDeleteTree, hKey);
  optText(w, sub);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG getValue(HKEY hKey, std::u16string_view name, DWORD& type, Bytes& data) {
  proto::Writer w = keyRequest(proto::kRegGetValue, hKey);
  w.str16(name);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  proto::Reader rd(r.body);
  std::uint32_t t = 0;
  // type is set only when both fields were read; data is filled directly by the reader.
  if (!rd.u32(t) || !rd.bytes(data)) return ERROR_REGISTRY_IO_FAILED;
  type = t;
  return ERROR_SUCCESS;
}

LONG setValue(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  // A null pointer is accepted only together with size 0, which stores an empty value.
  if ((size && !data) || size > proto::kMaxValueData) return ERROR_INVALID_PARAMETER;
  proto::Writer w = keyRequest(proto::kRegSetValue, hKey);
  w.str16(name);
  w.u32(type);
  w.bytes(data, size);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG deleteValue(HKEY hKey, std::u16string_view name) {
  proto::Writer w = keyRequest(proto::kRegDeleteValue, hKey);
  w.str16(name);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG enumKey(HKEY hKey, DWORD index, Entry& e) {
  proto::Writer w = keyRequest(proto::kRegEnumKey, hKey);
  w.u32(index);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  proto::Reader rd(r.body);
  if (!rd.str16(e.name, 32768) || !rd.bytes(e.cls) || !rd.i64(e.mtime)) return ERROR_REGISTRY_IO_FAILED;
  return ERROR_SUCCESS;
}

LONG enumValue(HKEY hKey, DWORD index, Entry& e) {
  proto::Writer w = keyRequest(proto::kRegEnumValue, hKey);
  w.u32(index);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  proto::Reader rd(r.body);
  std::uint32_t type = 0;
  if (!rd.str16(e.name, 32768) || !rd.u32(type) || !rd.bytes(e.data)) return ERROR_REGISTRY_IO_FAILED;
  e.type = type;
  return ERROR_SUCCESS;
}

LONG queryInfo(HKEY hKey, Info& info) {
  proto::Writer w = keyRequest(proto::kRegQueryInfo, hKey);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  proto::Reader rd(r.body);
  std::uint32_t v[7];
  bool ok = rd.bytes(info.cls);
  // After the first failed read the && stops further ones, and the counts in info are not touched
  // unless the whole reply parsed.
  for (auto& x : v) ok = ok && rd.u32(x);
  ok = ok && rd.i64(info.mtime);
  if (!ok) return ERROR_REGISTRY_IO_FAILED;
  info.subKeys = v[0];
  info.maxSubKeyLen = v[1];
  info.maxClassLen = v[2];
  info.values = v[3];
  info.maxValueNameLen = v[4];
  info.maxValueLen = v[5];
  info.sdLen = v[6];
  return ERROR_SUCCESS;
}

LONG notify(HKEY hKey, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  // The filter may hold only legal bits and needs at least one of the four change kinds in the low
  // bits, so 0 is refused, and so is a filter made of modifier bits alone.
  if (filter & ~REG_LEGAL_CHANGE_FILTER || !(filter & 0xF)) return ERROR_INVALID_PARAMETER;
  if (async && !event) return ERROR_INVALID_PARAMETER;
  HANDLE own = nullptr;
  if (!async) {
    // A synchronous wait is an asynchronous one on an event of our own.
    own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!own) return ERROR_NOT_ENOUGH_MEMORY;
    event = own;
  }
  const std::uint32_t number = qv::kobj::serverHandle(event);
  LONG err = ERROR_INVALID_HANDLE;
  if (number) {
    proto::Writer w = keyRequest(proto::kRegWatch, hKey);
    w.u8(subtree ? 1 : 0);
    w.u32(filter);
    w.u32(number);
    qv::kobj::ServerReply r;
    // The event goes along as the object, because its number has a meaning only in the server
    // instance that made it.
    err = callAbout(hKey, w, r, event);
  }
  if (own) {
    // Waits only if the watch was accepted; otherwise nothing would ever signal this private event
    // and the thread would hang.
    if (err == ERROR_SUCCESS) WaitForSingleObject(own, INFINITE);
    CloseHandle(own);
  }
  return err;
}

LONG setKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
  if (!sd || !info) return ERROR_INVALID_PARAMETER;
  Bytes rel;
  if (!writeDescriptor(sd, rel)) return ERROR_INVALID_SECURITY_DESCR;
  proto::Writer w = keyRequest(proto::kRegSetSecurity, hKey);
  w.u32(info);
  w.bytes(rel);
  qv::kobj::ServerReply r;
  return callAbout(hKey, w, r);
}

LONG getKeySecurity(HKEY hKey, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  proto::Writer w = keyRequest(proto::kRegGetSecurity, hKey);
  w.u32(info);
  qv::kobj::ServerReply r;
  if (LONG err = callAbout(hKey, w, r)) return err;
  Bytes rel;
  proto::Reader rd(r.body);
  if (!rd.bytes(rel)) return ERROR_REGISTRY_IO_FAILED;
  // A null buffer or one that is too small gets the needed size back, so a caller can ask first
  // and then call again with enough room.
  if (!sd || *size < rel.size()) {
    *size = DWORD(rel.size());
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(sd, rel.data(), rel.size());
  *size = DWORD(rel.size());
  return ERROR_SUCCESS;
}

}  // namespace qv::adv

namespace qv::reg {
namespace {
thread_local UnderMutex* tUnderMutex = nullptr;
}  // namespace

// Scopes form a stack through outer_: the newest one is current, and its destructor brings back
// the one before. They must therefore end in reverse order on the thread that opened them.
UnderMutex::UnderMutex(HANDLE mutex) : mutex_(mutex), outer_(tUnderMutex) { tUnderMutex = this; }
UnderMutex::~UnderMutex() { tUnderMutex = outer_; }
UnderMutex* UnderMutex::current() { return tUnderMutex; }

}  // namespace qv::reg
