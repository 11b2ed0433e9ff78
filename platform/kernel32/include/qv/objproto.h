// The object server's wire format, shared by the server and its clients.
// A request is a frame: u32 length of what follows, u16 version, u16 op,
// u64 the number of replyless requests the process had sent on any of its
// connections (the server answers only once it has seen them all), then the
// op's fields. A reply is u32 length, u32 status, then fields.
// Integers are little-endian; texts are a u32 count of units and the units.
// File descriptors travel beside a reply as SCM_RIGHTS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qv/byte_reader.h"

namespace qv::proto {

constexpr std::uint16_t kVersion = 5;
// A registry value's data is at most 1 MiB, as in the standard hive format.
constexpr std::uint32_t kMaxValueData = 1u << 20;
// The largest legal request: a value of that size with the longest name
// (16,383 units), or a create with the longest path and class (32,767
// units each) and a descriptor of 64 KiB.
constexpr std::uint32_t kMaxFrame = kMaxValueData + (256u << 10);
constexpr std::uint32_t kMaxWaitObjects = 64;

enum Op : std::uint16_t {
  kHello = 1,  // u64 session to join, u64 session to inherit from -> u64 session, u64 server instance
  // kernel objects
  // Creates and opens answer u32 handle, [u8 existed,] u64 size, u64 object id,
  // u32 access granted.
  kCreateMutex = 10,  // str16 name, u8 initial owner, u8 has sd, bytes sd
  kCreateEvent,       // str16 name, u8 manual, u8 initial, u8 has sd, bytes sd
  kCreateMapping,     // str16 name, u64 size, u8 has sd, bytes sd (+ fd)
  kOpenObject,        // u8 kind, str16 name, u32 access (+ fd for a mapping)
  kClose,             // u32 handle
  kWait,              // u32 count, u32 handles..., u8 flags (kWaitAll, kWaitQuiet, kWaitInPage), u32 ms -> u32 result
  kReleaseMutex,      // u32 handle
  kReleaseAsync,      // u32 handle; no reply: the thread knows it owns the mutex
  kEventOp,           // u32 handle, u8 how (0 reset, 1 set, 2 pulse)
  kEventToken,        // u32 handle -> str8 token
  kSetByToken,        // str8 token
  kViewAdd,           // u32 handle -> u64 view
  kViewRemove,        // u64 view
  kReplyPage,         // -> (fd) a page for the answers to the connection's waits
  // registry
  kRegParams = 40,  // str8 machine, config and user hive files, str8 boot id
  // A key handle is u64: the server instance's tag in the high half.
  kRegOpen,    // u64 key, u8 has sub, str16 sub, u32 sam -> u64 handle
  kRegCreate,  // u64 key, u8 has sub, str16 sub, u8 has class, str16 class, u32 options, u32 sam, u8 has sd, bytes sd
               // -> u64 handle, u32 disposition
  kRegClose,   // u64 key
  kRegDelete,  // u64 key, u8 has sub, str16 sub
  kRegDeleteTree,   // u64 key, u8 has sub, str16 sub
  kRegGetValue,     // u64 key, str16 name -> u32 type, bytes data
  kRegSetValue,     // u64 key, str16 name, u32 type, bytes data
  kRegDeleteValue,  // u64 key, str16 name
  kRegEnumKey,      // u64 key, u32 index -> str16 name, bytes class, i64 mtime
  kRegEnumValue,    // u64 key, u32 index -> str16 name, u32 type, bytes data
  kRegQueryInfo,    // u64 key -> bytes class, u32 x7, i64 mtime
  kRegWatch,        // u64 key, u8 subtree, u32 filter, u32 event handle
  kRegSetSecurity,  // u64 key, u32 info, bytes sd
  kRegGetSecurity,  // u64 key, u32 info -> bytes sd
  // u32 mutex handle, u16 registry op (kRegOpen..kRegGetSecurity), then its
  // fields: the op runs with the mutex held when the mutex is free (and not
  // abandoned) or the connection's already; the reply is the op's. A mutex
  // taken for an op that fails stays the connection's. When the mutex is
  // not to be had, nothing runs and the status is kNotTaken. A value call
  // under its lock then costs one round trip instead of three.
  kLocked = 60,
};

constexpr std::uint32_t kNotTaken = 0xFFFF0001u;
// A frame with this status and no fields may come before the reply to a
// wait: the client is next in line for a mutex it waits for, and may stay
// awake for the reply.
constexpr std::uint32_t kSoon = 0xFFFF0002u;

// A wait's flags: for all of its objects; no kSoon (the waiter sleeps until
// its reply either way, and a notice would only wake it once more); the
// answer goes to the connection's reply page instead of the socket (a quiet
// wait only).
constexpr std::uint8_t kWaitAll = 1;
constexpr std::uint8_t kWaitQuiet = 2;
constexpr std::uint8_t kWaitInPage = 4;

// A connection's reply page: shared between the server and that one client
// process, written by the server only. A sleeping waiter waits on a futex
// there instead of on its socket, which costs it a system call and a wake-up
// of the socket's machinery each turn. The server writes the status and an
// error (WAIT_FAILED's; 0 for none), then counts `kPageSeq` up and wakes it.
constexpr std::size_t kReplyPageBytes = 4096;
constexpr std::size_t kPageSeq = 0, kPageStatus = 1, kPageError = 2;  // u32 words

// Set in an op: the client wants no reply (its errors it has ruled out itself).
constexpr std::uint16_t kNoReply = 0x4000;

enum Kind : std::uint8_t { kMutex = 1, kEvent = 2, kMapping = 3, kKey = 4 };

// Builds one frame.
class Writer {
 public:
  // A request frame; `status` is written in place of version and op for a reply.
  static Writer request(std::uint16_t op) {
    Writer w;
    w.u16(kVersion);
    w.u16(op);
    w.u64(0);
    return w;
  }
  // Sets the count of replyless requests sent before this one.
  void setSent(std::uint64_t n) { std::memcpy(b_.data() + 8, &n, 8); }
  static Writer reply(std::uint32_t status) {
    Writer w;
    w.u32(status);
    return w;
  }
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { put(&v, 2); }
  void u32(std::uint32_t v) { put(&v, 4); }
  void u64(std::uint64_t v) { put(&v, 8); }
  void bytes(const void* p, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    if (n) put(p, n);
  }
  void bytes(const std::vector<std::uint8_t>& v) { bytes(v.data(), v.size()); }
  // Bytes as they are, without a count.
  void raw(std::span<const std::uint8_t> s) { put(s.data(), s.size()); }
  void str8(const std::string& s) { bytes(s.data(), s.size()); }
  void str16(std::u16string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    if (!s.empty()) put(s.data(), s.size() * 2);
  }
  // The finished frame with its length in front.
  const std::vector<std::uint8_t>& frame() {
    const std::uint32_t n = static_cast<std::uint32_t>(b_.size() - 4);
    std::memcpy(b_.data(), &n, 4);
    return b_;
  }

 private:
  // Most frames are short: one allocation for them.
  Writer() {
    b_.reserve(64);
    b_.resize(4);
  }
  void put(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  std::vector<std::uint8_t> b_;
};

// Where a request frame keeps its op and where its fields start, counted
// from the length in front.
constexpr std::size_t kOpAt = 6;
constexpr std::size_t kFieldsAt = 16;

// The u32 at `at` bytes into a frame; false when the frame is shorter.
inline bool frameU32(std::span<const std::uint8_t> frame, std::size_t at, std::uint32_t& v) {
  ByteReader in(frame);
  return in.skip(at) && in.u32le(v);
}
// The op of a request frame (with its length in front); 0 when it is too short.
inline std::uint16_t requestOp(std::span<const std::uint8_t> frame) {
  ByteReader in(frame);
  std::uint16_t op = 0;
  if (!in.skip(kOpAt) || !in.u16le(op)) return 0;
  return op;
}

// Reads the fields of one frame (without its length); every read says
// whether it succeeded, and nothing is read past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> s) : in_(s) {}
  bool u8(std::uint8_t& v) { return in_.u8(v); }
  bool u16(std::uint16_t& v) { return in_.u16le(v); }
  bool u32(std::uint32_t& v) { return in_.u32le(v); }
  bool u64(std::uint64_t& v) { return in_.u64le(v); }
  bool i64(std::int64_t& v) {
    std::uint64_t u;
    if (!in_.u64le(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool flag(bool& v) {
    ByteReader at = in_;
    std::uint8_t b;
    if (!at.u8(b) || b > 1) return false;
    v = b != 0;
    in_ = at;
    return true;
  }
  bool bytes(std::vector<std::uint8_t>& v, std::uint32_t max = kMaxFrame) {
    ByteReader::Span s;
    if (!counted(max, s)) return false;
    v.assign(s.begin(), s.end());
    return true;
  }
  bool str8(std::string& v, std::uint32_t max) {
    ByteReader::Span s;
    if (!counted(max, s)) return false;
    v.assign(s.begin(), s.end());
    return true;
  }
  bool str16(std::u16string& v, std::uint32_t maxUnits) {
    ByteReader at = in_;
    std::uint32_t n;
    if (!at.u32le(n) || n > maxUnits || !at.utf16le(n, v)) return false;
    in_ = at;
    return true;
  }
  // True when every byte was read: trailing bytes make a frame malformed.
  bool done() const { return in_.empty(); }
  std::size_t left() const { return in_.remaining(); }

 private:
  // A u32 count of bytes, at most `max`, then the bytes.
  bool counted(std::uint32_t max, ByteReader::Span& out) {
    ByteReader at = in_;
    std::uint32_t n;
    if (!at.u32le(n) || n > max || !at.bytes(n, out)) return false;
    in_ = at;
    return true;
  }
  ByteReader in_;
};

}  // namespace qv::proto
