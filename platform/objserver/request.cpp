/*
 * Turns one frame into a Request. decodeRequest reads the common head, strips the kNoReply bit and
 * unwraps a kLocked call; decodeFields then reads what the op carries, in wire order. Reads are
 * chained with &&, so the first failure ends the decoding and leaves the record half filled: use
 * it only when the result is true.
 */
#include "request.h"

#include "qv/objproto.h"

namespace qv::objserver {
namespace {

using namespace qv::proto;

constexpr std::uint32_t kMaxName = 32767;      // units: registry paths are the longest
constexpr std::uint32_t kMaxObjectName = 260;  // units: as the library takes them
constexpr std::uint32_t kMaxSd = 65536;
constexpr std::uint32_t kMaxText = 4096;

// The string is on the wire even when the flag is clear, and must then be empty. A set flag with
// an empty string passes, so callers can tell an empty sub path from none.
bool optText(Reader& r, bool& has, std::u16string& s) {
  return r.flag(has) && r.str16(s, kMaxName) && (has || s.empty());
}

bool optSd(Reader& r, bool& has, std::vector<std::uint8_t>& sd) {
  return r.flag(has) && r.bytes(sd, kMaxSd) && (has || sd.empty());
}

bool decodeFields(Reader& r, Request& q) {
  bool ok = false;
  switch (q.op) {
    case kHello:
      // Zero means no session in either field; randomId never returns 0.
      ok = r.u64(q.cookie) && r.u64(q.inherit);
      break;
    case kCreateMutex:
      ok = r.str16(q.name, kMaxObjectName) && r.flag(q.flagA) && optSd(r, q.hasSd, q.sd);
      break;
    case kCreateEvent:
      ok = r.str16(q.name, kMaxObjectName) && r.flag(q.flagA) && r.flag(q.flagB) && optSd(r, q.hasSd, q.sd);
      break;
    case kCreateMapping:
      ok = r.str16(q.name, kMaxObjectName) && r.u64(q.size) && optSd(r, q.hasSd, q.sd);
      break;
    case kOpenObject:
      // objectCall casts kind to proto::Kind without a test of its own, so the range is held here.
      ok = r.u8(q.kind) && q.kind >= kMutex && q.kind <= kMapping && r.str16(q.name, kMaxObjectName) && r.u32(q.access);
      break;
    case kClose:
    case kReleaseAsync:
    case kReleaseMutex:
    case kEventToken:
    case kViewAdd:
      ok = r.u32(q.handle);
      break;
    case kWait: {
      std::uint32_t n = 0;
      // Zero handles are refused: tryWait would find a wait for all of nothing met at once.
      ok = r.u32(n) && n >= 1 && n <= kMaxWaitObjects;
      for (std::uint32_t i = 0; ok && i < n; ++i) {
        std::uint32_t h = 0;
        ok = r.u32(h);
        q.handles.push_back(h);
      }
      std::uint8_t flags = 0;
      // An answer in the page is for a quiet waiter only: nothing else may
      // come on the socket meanwhile.
      ok = ok && r.u8(flags) && !(flags & ~(kWaitAll | kWaitQuiet | kWaitInPage)) &&
           (!(flags & kWaitInPage) || (flags & kWaitQuiet)) && r.u32(q.ms);
      q.flagA = flags & kWaitAll;
      q.flagB = flags & kWaitQuiet;
      q.inPage = flags & kWaitInPage;
      break;
    }
    case kEventOp:
      // objectCall takes 0 as reset, 1 as set and anything else as a pulse.
      ok = r.u32(q.handle) && r.u8(q.how) && q.how <= 2;
      break;
    case kSetByToken:
      ok = r.str8(q.text[0], kMaxText);
      break;
    case kViewRemove:
      ok = r.u64(q.view);
      break;
    case kReplyPage:
      ok = true;
      break;
    case kRegParams:
      ok = true;
      // Three hive files, then the boot id, as registryCall stores them.
      for (auto& t : q.text) ok = ok && r.str8(t, kMaxText);
      break;
    case kRegOpen:
      ok = r.u64(q.key) && optText(r, q.hasSub, q.name) && r.u32(q.access);
      break;
    case kRegCreate:
      ok = r.u64(q.key) && optText(r, q.hasSub, q.name) && optText(r, q.hasClass, q.cls) && r.u32(q.options) &&
           r.u32(q.access) && optSd(r, q.hasSd, q.sd);
      break;
    case kRegClose:
    case kRegQueryInfo:
      ok = r.u64(q.key);
      break;
    case kRegDelete:
    case kRegDeleteTree:
      ok = r.u64(q.key) && optText(r, q.hasSub, q.name);
      break;
    case kRegGetValue:
    case kRegDeleteValue:
      ok = r.u64(q.key) && r.str16(q.name, kMaxName);
      break;
    case kRegSetValue:
      ok = r.u64(q.key) && r.str16(q.name, kMaxName) && r.u32(q.type) && r.bytes(q.data);
      break;
    case kRegEnumKey:
    case kRegEnumValue:
      ok = r.u64(q.key) && r.u32(q.index);
      break;
    case kRegWatch:
      ok = r.u64(q.key) && r.flag(q.flagA) && r.u32(q.filter) && r.u32(q.handle);
      break;
    case kRegSetSecurity:
      ok = r.u64(q.key) && r.u32(q.info) && r.bytes(q.sd, kMaxSd);
      break;
    case kRegGetSecurity:
      ok = r.u64(q.key) && r.u32(q.info);
      break;
    default:
      return false;
  }
  return ok;
}

}  // namespace

// Needs a fresh Request: handles are appended and locked is never cleared here.
bool decodeRequest(std::span<const std::uint8_t> frame, Request& q) {
  Reader r(frame);
  std::uint16_t version = 0;
  if (!r.u16(version) || version != kVersion || !r.u16(q.op) || !r.u64(q.sent)) return false;
  q.noReply = (q.op & kNoReply) != 0;
  q.op = std::uint16_t(q.op & ~kNoReply);
  // handle runs these two with the reply muted; a create sent so would leave its client without
  // the new handle's number.
  if (q.noReply && q.op != kClose && q.op != kEventOp) return false;
  if (q.op == kLocked) {
    // The inner op replaces kLocked in q.op, so decodeFields sees a plain registry call.
    // lockedCall hands it straight to registryCall, hence the range.
    if (q.noReply || !r.u32(q.lock) || !r.u16(q.op) || q.op < kRegOpen || q.op > kRegGetSecurity) return false;
    q.locked = true;
  }
  return decodeFields(r, q) && r.done();
}

}  // namespace qv::objserver
