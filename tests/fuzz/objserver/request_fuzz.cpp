// The object server's request decoder on arbitrary frames: it must never
// read past the frame, and what it accepts must keep within its bounds.
#include <cstdint>
#include <span>

#include "request.h"
#include "qv/objproto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::objserver::Request q;
  if (!qv::objserver::decodeRequest(std::span<const std::uint8_t>(data, size), q)) return 0;
  if (q.handles.size() > qv::proto::kMaxWaitObjects) __builtin_trap();
  if (q.op == qv::proto::kWait && q.handles.empty()) __builtin_trap();
  if (q.name.size() > 32767 || q.cls.size() > 32767 || q.sd.size() > 65536) __builtin_trap();
  if (!q.hasSd && !q.sd.empty() && q.op != qv::proto::kRegSetSecurity) __builtin_trap();
  if (q.locked && (q.op < qv::proto::kRegOpen || q.op > qv::proto::kRegGetSecurity)) __builtin_trap();
  return 0;
}
