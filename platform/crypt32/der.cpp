// DER reading for the certificate layer, and OIDs.
#include <cstdio>

#include "cert_internal.h"

namespace qv::cert {

// ---------------------------------------------------------------- reading
bool Der::next(Tlv& t) {
  qv::ByteReader at = in_;
  der::Element e;
  if (!der::readElement(at, e) || e.header.number >= 0x1F) return false;  // high tag numbers are not used here
  t.tag = e.header.identifier;
  t.whole = e.whole.data();
  t.wholeLen = e.whole.size();
  t.body = e.contents.data();
  t.len = e.contents.size();
  in_ = at;
  return true;
}

bool Der::peek(unsigned& tag) const {
  unsigned char b = 0;
  if (!in_.peek(b)) return false;
  tag = b;
  return true;
}

bool Der::take(unsigned tag, Tlv& t) {
  unsigned got = 0;
  if (!peek(got) || got != tag) return false;
  Der probe = *this;
  if (!probe.next(t)) return false;
  *this = probe;
  return true;
}

bool readOne(const BYTE* p, size_t n, unsigned tag, Tlv& t) {
  Der d(p, n);
  return d.next(t) && t.tag == tag && d.atEnd();
}

bool smallUnsigned(const Tlv& t, size_t maxBytes, DWORD& v) {
  std::uint64_t value = 0;
  // Five bytes hold a DWORD with its top bit set, after the sign byte.
  if (maxBytes > 5 || !der::smallUnsigned({t.body, t.len}, maxBytes, value) || value > 0xFFFFFFFFu) return false;
  v = static_cast<DWORD>(value);
  return true;
}

// ---------------------------------------------------------------- OIDs
bool oidToText(const BYTE* p, size_t n, std::string& out) { return oid::dottedOfContents({p, n}, out); }

bool validOid(const char* text) {
  std::vector<unsigned char> contents;
  return text && oid::contentsOfDotted(text, contents);
}

}  // namespace qv::cert
