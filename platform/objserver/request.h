// One decoded request of a client: every op's fields in one flat record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::objserver {

struct Request {
  std::uint16_t op = 0;
  std::uint64_t sent = 0;  // replyless requests the process sent before this one
  bool noReply = false;
  bool locked = false;  // kLocked: op runs under mutex `lock`
  std::uint32_t lock = 0;
  std::uint64_t key = 0;      // registry handle or predefined root
  std::uint64_t cookie = 0;   // hello: session to join
  std::uint64_t inherit = 0;  // hello: session to copy handles from
  std::uint64_t view = 0;
  std::uint64_t size = 0;
  std::uint32_t handle = 0;
  std::uint32_t access = 0;  // desired access, sam
  std::uint32_t options = 0;
  std::uint32_t type = 0;
  std::uint32_t index = 0;
  std::uint32_t info = 0;
  std::uint32_t ms = 0;
  std::uint32_t filter = 0;
  std::uint8_t kind = 0;
  std::uint8_t how = 0;
  bool flagA = false;   // initial owner, manual reset, all, subtree
  bool flagB = false;   // initial state; a wait wants no kSoon
  bool inPage = false;  // a wait answered in the connection's reply page
  bool hasSub = false, hasClass = false, hasSd = false;
  std::u16string name;  // object or value name, sub path
  std::u16string cls;
  std::vector<std::uint8_t> data, sd;
  std::vector<std::uint32_t> handles;
  std::string text[4];
};

// Decodes a frame (without its length word). false for anything malformed:
// an unknown version or op, a field cut short or out of range, bytes left over.
bool decodeRequest(std::span<const std::uint8_t> frame, Request& out);

}  // namespace qv::objserver
