// Reading messages: BER to DER, ContentInfo, SignedData and EnvelopedData.
#include <cstring>

#include "msg_internal.h"
#include "qv/hash_algorithms.h"

namespace qv::msg {
namespace {

// Turns an encoded CMS or PKCS #7 message into a Message. parseMessage hands the input to
// parseDer, which checks the outer ContentInfo and passes the inner SEQUENCE to signedData or
// envelopedData; if that fails, berElement rewrites the input as DER and parseDer runs once more.
// Signers, certificates, CRLs and recipients are copied into the Message, but encoded, content and
// encryptedContent are spans into the caller's buffer, or into m.rewritten after a rewrite, so
// that memory has to stay in place while they are used.
constexpr int kMaxDepth = 48;

// One BER element into DER, the reader moving past it. Indefinite lengths
// become definite and constructed strings are joined into one primitive
// string.
bool berElement(ByteReader& in, int depth, Bytes& out) {
  // Each nesting level is one recursive call, so the limit bounds stack use on deeply nested
  // input.
  if (depth > kMaxDepth) return false;
  ByteReader at = in;
  der::Header h;
  // Tag numbers from 31 up need more than one identifier byte; they are refused because the code
  // below carries the tag as a single BYTE.
  if (!der::readHeader(at, h, der::Rules::ber) || h.number >= 0x1F) return false;
  const BYTE tag = h.identifier;
  // A primitive element has no children, so nothing could mark where an indefinite length ends.
  if (h.indefinite && !h.constructed()) return false;
  ByteReader::Span contents;
  if (!h.indefinite && !at.bytes(h.length, contents)) return false;
  if (!h.constructed()) {
    DerWriter(out).element(tag, contents);
    in = at;
    return true;
  }
  // Strings (OCTET, BIT, UTF8 ... in their constructed form) are joined.
  const BYTE base = tag & 0x1F;
  // The class bits must be zero (universal): a context tag such as 0xA4 has the same low bits as
  // an OCTET STRING but is a wrapper and keeps its tag.
  const bool isString = (tag & 0xC0) == 0 && (base == 0x04 || base == 0x0C || base == 0x13 || base == 0x16);
  // Children of an indefinite element run to its end-of-contents pair.
  ByteReader children = h.indefinite ? at : ByteReader(contents);
  Bytes body;
  for (;;) {
    if (h.indefinite) {
      ByteReader::Span end;
      ByteReader probe = children;
      // The shortest element, tag plus length, is two bytes, so failing to read two here means the
      // end-of-contents pair is missing.
      if (!probe.bytes(2, end)) return false;
      if (end[0] == 0 && end[1] == 0) {
        children = probe;
        break;
      }
    } else if (children.empty()) {
      break;
    }
    Bytes child;
    if (!berElement(children, depth + 1, child)) return false;
    if (isString) {
      Tlv t;
      // The recursive call has already joined a nested constructed string, so each piece arrives
      // as a primitive with the base tag; another type inside the string is an error.
      if (!cert::readOne(child.data(), child.size(), base, t)) return false;
      body.insert(body.end(), t.body, t.body + t.len);
    } else {
      body.insert(body.end(), child.begin(), child.end());
    }
  }
  // Worked example: 24 80 04 02 01 02 04 01 03 00 00 has tag 0x24 and base 0x04; its pieces give
  // the body 01 02 03, and 04 03 01 02 03 is written.
  DerWriter(out).element(isString ? base : tag, body);
  in = h.indefinite ? children : at;
  return true;
}

bool oidOf(const Tlv& t, std::string& out) { return t.tag == 0x06 && cert::oidToText(t.body, t.len, out); }

bool smallInt(const Tlv& t, DWORD& v) { return t.tag == 0x02 && cert::smallUnsigned(t, 4, v); }

Bytes bytesOf(const BYTE* p, size_t n) { return Bytes(p, p + n); }

// AlgorithmIdentifier: the OID and the parameters' whole DER (maybe none).
bool algorithm(const Tlv& t, std::string& oid, Bytes& params) {
  if (t.tag != 0x30) return false;
  Der d(t);
  Tlv o, p;
  if (!d.next(o) || !oidOf(o, oid)) return false;
  // Absent parameters stay empty, while an explicit NULL is kept as its two bytes 05 00, so
  // callers can tell the two apart.
  params.clear();
  if (d.next(p)) params = bytesOf(p.whole, p.wholeLen);
  return d.atEnd();
}

// Walks the contents whatever the outer tag is, so it serves the [0] signed and the [1] unsigned
// attributes alike. next() returns false both at the end and on a malformed element; the atEnd()
// checks tell these apart.
bool attributes(const Tlv& set, std::vector<Attribute>& out) {
  Der d(set);
  Tlv a;
  while (d.next(a)) {
    if (a.tag != 0x30) return false;
    Der ad(a);
    Tlv o, values, v;
    Attribute attr;
    if (!ad.next(o) || !oidOf(o, attr.oid) || !ad.next(values) || values.tag != 0x31 || !ad.atEnd()) return false;
    Der vd(values);
    while (vd.next(v)) attr.values.push_back(bytesOf(v.whole, v.wholeLen));
    if (!vd.atEnd()) return false;
    out.push_back(std::move(attr));
  }
  return d.atEnd();
}

bool issuerSerial(const Tlv& t, Bytes& issuer, Bytes& serial) {
  if (t.tag != 0x30) return false;
  Der d(t);
  Tlv name, num;
  if (!d.next(name) || name.tag != 0x30 || !d.next(num) || num.tag != 0x02 || num.len == 0 || !d.atEnd()) return false;
  // The issuer keeps its tag and length because it is compared with a certificate's whole encoded
  // name; the serial is kept as bare big-endian INTEGER contents.
  issuer = bytesOf(name.whole, name.wholeLen);
  serial = bytesOf(num.body, num.len);
  return true;
}

bool signerInfo(const Tlv& t, Signer& s) {
  if (t.tag != 0x30) return false;
  s.encoded = bytesOf(t.whole, t.wholeLen);
  Der d(t);
  Tlv v, sid, dig, sa, sig, ua;
  if (!d.next(v) || !smallInt(v, s.version) || !d.next(sid)) return false;
  // A signer is named either by issuer and serial or by a [0] key identifier. The fields of the
  // other form stay empty, and findSignerCert chooses its comparison by that.
  if (sid.tag == 0x30) {
    if (!issuerSerial(sid, s.issuer, s.serial)) return false;
  } else if (sid.tag == 0x80) {
    s.keyId = bytesOf(sid.body, sid.len);
  } else {
    return false;
  }
  if (!d.next(dig) || !algorithm(dig, s.digestOid, s.digestParams)) return false;
  if (d.take(0xA0, sa)) {
    s.hasSignedAttrs = true;
    // Kept without the [0] tag and length, because verifySigner has to hash these same bytes under
    // a SET tag.
    s.signedAttrs = bytesOf(sa.body, sa.len);
    if (!attributes(sa, s.authAttrs)) return false;
  }
  if (!d.next(v) || !algorithm(v, s.sigOid, s.sigParams)) return false;
  if (!d.next(sig) || sig.tag != 0x04) return false;
  s.signature = bytesOf(sig.body, sig.len);
  if (d.take(0xA1, ua) && !attributes(ua, s.unauthAttrs)) return false;
  return d.atEnd();
}

// Returns 0 or an error code. On an error m may be partly filled, which is why parseMessage starts
// again from an empty Message before its second attempt.
DWORD signedData(const Tlv& sd, Message& m) {
  Der d(sd);
  Tlv v, algs, eci, certs, crls, infos;
  if (!d.next(v) || !smallInt(v, m.version) || !d.next(algs) || algs.tag != 0x31 || !d.next(eci) || eci.tag != 0x30)
    return CRYPT_E_ASN1_BADTAG;
  Der e(eci);
  Tlv type, wrapped;
  if (!e.next(type) || !oidOf(type, m.innerType)) return CRYPT_E_ASN1_BADTAG;
  if (e.take(0xA0, wrapped)) {
    Der w(wrapped);
    Tlv inner;
    if (!w.next(inner) || !w.atEnd()) return CRYPT_E_ASN1_BADTAG;
    // Set even when the content has zero length, so that an empty message differs from a detached
    // signature, which has no [0] element at all.
    m.hasContent = true;
    // CMS wraps the content in an OCTET STRING; PKCS #7 may carry any type.
    m.content = inner.tag == 0x04 ? Span{inner.body, inner.len} : Span{inner.whole, inner.wholeLen};
  }
  if (!e.atEnd()) return CRYPT_E_ASN1_BADTAG;
  if (d.take(0xA0, certs)) {
    Der c(certs);
    Tlv one;
    while (c.next(one))
      if (one.tag == 0x30) m.certs.push_back(bytesOf(one.whole, one.wholeLen));
    if (!c.atEnd()) return CRYPT_E_ASN1_BADTAG;
  }
  if (d.take(0xA1, crls)) {
    Der c(crls);
    Tlv one;
    while (c.next(one)) m.crls.push_back(bytesOf(one.whole, one.wholeLen));
    if (!c.atEnd()) return CRYPT_E_ASN1_BADTAG;
  }
  if (!d.next(infos) || infos.tag != 0x31 || !d.atEnd()) return CRYPT_E_ASN1_BADTAG;
  Der s(infos);
  Tlv one;
  while (s.next(one)) {
    Signer signer;
    if (!signerInfo(one, signer)) return CRYPT_E_ASN1_BADTAG;
    m.signers.push_back(std::move(signer));
  }
  return s.atEnd() ? 0 : CRYPT_E_ASN1_BADTAG;
}

DWORD envelopedData(const Tlv& ed, Message& m) {
  Der d(ed);
  Tlv v, skip, infos, eci;
  if (!d.next(v) || !smallInt(v, m.version)) return CRYPT_E_ASN1_BADTAG;
  // Optional field: take() moves past it when it is there, and its result does not matter.
  d.take(0xA0, skip);  // originator info is not used
  if (!d.next(infos) || infos.tag != 0x31 || !d.next(eci) || eci.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
  Der r(infos);
  Tlv one;
  while (r.next(one)) {
    // Only key transport (a SEQUENCE); other recipient kinds are skipped.
    if (one.tag != 0x30) continue;
    Der k(one);
    Tlv kv, rid, alg, key;
    Recipient rec;
    if (!k.next(kv) || !smallInt(kv, rec.version) || !k.next(rid)) return CRYPT_E_ASN1_BADTAG;
    if (rid.tag == 0x80)
      rec.keyId = bytesOf(rid.body, rid.len);
    else if (!issuerSerial(rid, rec.issuer, rec.serial))
      return CRYPT_E_ASN1_BADTAG;
    if (!k.next(alg) || !algorithm(alg, rec.keyAlgOid, rec.keyAlgParams) || !k.next(key) || key.tag != 0x04 ||
        !k.atEnd())
      return CRYPT_E_ASN1_BADTAG;
    rec.encryptedKey = bytesOf(key.body, key.len);
    m.recipients.push_back(std::move(rec));
  }
  if (!r.atEnd()) return CRYPT_E_ASN1_BADTAG;
  Der e(eci);
  Tlv type, alg, body;
  if (!e.next(type) || !oidOf(type, m.innerType) || !e.next(alg) ||
      !algorithm(alg, m.contentAlgOid, m.contentAlgParams))
    return CRYPT_E_ASN1_BADTAG;
  // The encrypted bytes may be absent; encryptedContent then keeps its initial value and the parse
  // still succeeds.
  if (e.take(0x80, body)) m.encryptedContent = {body.body, body.len};
  return e.atEnd() ? 0 : CRYPT_E_ASN1_BADTAG;
}

}  // namespace

namespace {

DWORD parseDer(Message& m, const BYTE* p, size_t n) {
  m.encoded = {p, n};
  Tlv ci;
  if (!cert::readOne(p, n, 0x30, ci)) return CRYPT_E_ASN1_BADTAG;
  Der d(ci);
  Tlv type, explicitContent, content;
  std::string oid;
  if (!d.next(type) || !oidOf(type, oid)) return CRYPT_E_ASN1_BADTAG;
  // The content is required here, even though ContentInfo as a format allows it to be absent.
  if (!d.take(0xA0, explicitContent) || !d.atEnd()) return CRYPT_E_ASN1_BADTAG;
  Der c(explicitContent);
  if (!c.next(content) || !c.atEnd()) return CRYPT_E_ASN1_BADTAG;
  if (oid == szOID_RSA_data) {
    if (content.tag != 0x04) return CRYPT_E_ASN1_BADTAG;
    m.type = CMSG_DATA;
    m.innerType = szOID_RSA_data;
    m.hasContent = true;
    m.content = {content.body, content.len};
    return 0;
  }
  if (content.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
  if (oid == szOID_RSA_signedData) {
    m.type = CMSG_SIGNED;
    return signedData(content, m);
  }
  if (oid == szOID_RSA_envelopedData) {
    m.type = CMSG_ENVELOPED;
    return envelopedData(content, m);
  }
  return CRYPT_E_INVALID_MSG_TYPE;
}

}  // namespace

DWORD parseMessage(const BYTE* p, size_t n, Message& m) {
  m = Message{};
  if (!p || n == 0) return CRYPT_E_ASN1_EOD;
  // Most messages are DER already; only BER ones are rewritten.
  DWORD e = parseDer(m, p, n);
  // An unknown content type is final: the outer structure was already read as DER, and a rewrite
  // would not change the OID.
  if (e == 0 || e == CRYPT_E_INVALID_MSG_TYPE) return e;
  Bytes der;
  ByteReader in(p, n);
  // The rewrite must use up the whole input. If it fails or bytes are left over, the error of the
  // first attempt is the one reported.
  if (!berElement(in, 0, der) || !in.empty()) return e;
  // Identical output means the input was DER already, so a second parse would only fail in the
  // same way.
  if (der.size() == n && std::memcmp(der.data(), p, n) == 0) return e;
  m = Message{};
  // Stored in m before parsing, since the spans that parseDer sets point into this buffer.
  m.rewritten = std::move(der);
  return parseDer(m, m.rewritten.data(), m.rewritten.size());
}

// A null out asks for the size. A short buffer fails with ERROR_MORE_DATA, copies nothing and
// leaves the needed size in *len.
BOOL copySpan(Span s, BYTE* out, DWORD* len) {
  if (!len) return cert::fail(ERROR_INVALID_PARAMETER);
  if (s.size > 0xFFFFFFFFu) return cert::fail(CRYPT_E_ASN1_LARGE);
  const DWORD n = static_cast<DWORD>(s.size);
  if (!out) {
    *len = n;
    return TRUE;
  }
  if (*len < n) {
    *len = n;
    return cert::fail(ERROR_MORE_DATA);
  }
  if (n) std::memcpy(out, s.data, n);
  *len = n;
  return TRUE;
}

const EVP_MD* digestByOid(const std::string& oid) {
  // SHA-224 has no algorithm id of its own.
  if (oid == "2.16.840.1.101.3.4.2.4" || oid == "1.2.840.113549.1.1.14") return EVP_sha224();
  const HashAlgorithm* h = hashAlgorithmByOid(oid);
  return h ? h->digest() : nullptr;
}

// Returns 0 for an OID without an algorithm id, so callers have to check before relying on it.
ALG_ID algIdByOid(const std::string& oid) {
  if (oid == szOID_RSA_RSA) return CALG_RSA_KEYX;
  const HashAlgorithm* h = hashAlgorithmByOid(oid);
  return h ? h->id : 0;
}

}  // namespace qv::msg
