// A large access list, for tests of what stored descriptors cost.
#pragma once

#include <cstdint>
#include <cstring>

#include "qv/registry_security.h"
#include "win32/advapi32.h"

namespace qv::test {

// A self-relative descriptor of about `bytes` whose DACL grants `sid` every
// right of a key, again and again; owned by `sid` when `owned`.
inline qv::adv::Bytes bigDescriptor(const qv::adv::Bytes& sid, std::size_t bytes, bool owned) {
  qv::adv::Bytes acl(8, 0);
  acl[0] = ACL_REVISION;
  std::uint16_t count = 0;
  const std::uint16_t size = std::uint16_t(8 + sid.size());
  const std::uint32_t mask = KEY_ALL_ACCESS;
  while (acl.size() + size <= bytes) {
    std::uint8_t head[8] = {ACCESS_ALLOWED_ACE_TYPE, 0, std::uint8_t(size & 0xFF), std::uint8_t(size >> 8)};
    std::memcpy(head + 4, &mask, 4);
    acl.insert(acl.end(), head, head + 8);
    acl.insert(acl.end(), sid.begin(), sid.end());
    ++count;
  }
  const std::uint16_t total = std::uint16_t(acl.size());
  std::memcpy(&acl[2], &total, 2);
  std::memcpy(&acl[4], &count, 2);
  qv::adv::Descriptor d;
  if (owned) d.owner = sid;
  d.daclPresent = true;
  d.dacl = acl;
  return qv::adv::toSelfRelative(d);
}

// About `bytes` of access list granting `user` everything, its first entry
// naming a group of its own (`n`) so that no two are alike.
inline qv::adv::Bytes distinctDescriptor(const qv::adv::Bytes& user, std::size_t bytes, std::uint32_t n) {
  qv::adv::Bytes acl(8, 0);
  acl[0] = ACL_REVISION;
  std::uint16_t count = 0;
  auto add = [&](const qv::adv::Bytes& sid, std::uint32_t mask) {
    const std::uint16_t size = std::uint16_t(8 + sid.size());
    std::uint8_t head[8] = {ACCESS_ALLOWED_ACE_TYPE, 0, std::uint8_t(size & 0xFF), std::uint8_t(size >> 8)};
    std::memcpy(head + 4, &mask, 4);
    acl.insert(acl.end(), head, head + 8);
    acl.insert(acl.end(), sid.begin(), sid.end());
    ++count;
  };
  add(qv::adv::makeSid(5, {21, 1000 + n}), KEY_READ);
  while (acl.size() + 8 + user.size() <= bytes) add(user, KEY_ALL_ACCESS);
  const std::uint16_t total = std::uint16_t(acl.size());
  std::memcpy(&acl[2], &total, 2);
  std::memcpy(&acl[4], &count, 2);
  qv::adv::Descriptor d;
  d.daclPresent = true;
  d.dacl = acl;
  return qv::adv::toSelfRelative(d);
}

}  // namespace qv::test
