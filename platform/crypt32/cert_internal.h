// Shared pieces of the certificate layer: strict DER reading, DER writing,
// the arena that lays decoded records out CryptoAPI's way, and the objects
// behind certificate contexts and stores.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/byte_reader.h"
#include "qv/der_reader.h"
#include "qv/der_writer.h"
#include "qv/utf8.h"
#include "win32/crypt32.h"
#include "win32/kernel32.h"

namespace qv::cert {

using Bytes = std::vector<BYTE>;

// Sets the thread's last error and returns FALSE.
BOOL fail(DWORD code);

// ---------------------------------------------------------------- reading
struct Tlv {
  unsigned tag = 0;  // the identifier octet (low-tag-number form only)
  const BYTE* whole = nullptr;
  size_t wholeLen = 0;
  const BYTE* body = nullptr;
  size_t len = 0;
  bool constructed() const { return tag & 0x20; }
};

// The elements of a span one after another, each strict DER; every read
// says whether it worked and never moves past the span.
class Der {
 public:
  Der() = default;
  Der(const BYTE* p, size_t n) : in_(p, n) {}
  explicit Der(const Tlv& t) : in_(t.body, t.len) {}
  bool atEnd() const { return in_.empty(); }
  // The next element, whatever its tag.
  bool next(Tlv& t);
  // The next element when its tag is `tag`; otherwise nothing is consumed.
  bool take(unsigned tag, Tlv& t);
  bool peek(unsigned& tag) const;

 private:
  qv::ByteReader in_;
};

// Exactly one element over the whole span.
bool readOne(const BYTE* p, size_t n, unsigned tag, Tlv& t);
// The value of INTEGER contents of 1 to maxBytes bytes that is not negative.
bool smallUnsigned(const Tlv& t, size_t maxBytes, DWORD& v);

// ---------------------------------------------------------------- writing
// OBJECT IDENTIFIER contents -> dotted text; false on a malformed one.
bool oidToText(const BYTE* p, size_t n, std::string& out);
// An OBJECT IDENTIFIER of dotted text; false, nothing written, for null or
// malformed text.
inline bool writeOid(DerWriter& w, const char* text, unsigned char tag = 0x06) { return text && w.oid(text, tag); }
// Whether the text is a well-formed dotted OID.
bool validOid(const char* text);

// A span of a caller's blob, empty when it has no bytes.
inline DerWriter::Span span(const BYTE* p, size_t n) { return n ? DerWriter::Span(p, n) : DerWriter::Span(); }
template <typename Blob>
DerWriter::Span span(const Blob& b) {
  return span(b.pbData, b.cbData);
}

// UTCTime / GeneralizedTime <-> FILETIME (UTC). With a generalizedTag the
// time is always GeneralizedTime under that tag.
bool timeToFiletime(const Tlv& t, FILETIME& out);
bool filetimeToDer(const FILETIME& ft, DerWriter& w, unsigned char generalizedTag = 0);

using qv::utf16ToUtf8;
using qv::utf8ToUtf16;

// ---------------------------------------------------------------- arena
// Places records and their bytes one after another, aligned relative to the
// start. Measuring mode gives each piece scratch memory of its own and only
// counts, so that the same decoder fills the caller's buffer afterwards.
class Arena {
 public:
  Arena() = default;
  explicit Arena(BYTE* base) : base_(base), measuring_(false) {}
  void* take(size_t n, size_t align);
  template <typename T>
  T* make(size_t count = 1) {
    return static_cast<T*>(take(sizeof(T) * count, alignof(T)));
  }
  BYTE* copy(const BYTE* src, size_t n);
  char* str(const std::string& s);
  char16_t* wstr(const std::u16string& s);
  size_t used() const { return used_; }

 private:
  BYTE* base_ = nullptr;
  bool measuring_ = true;
  size_t used_ = 0;
  std::vector<std::unique_ptr<BYTE[]>> scratch_;
};

// Runs `fill(arena)` once to measure and once into the caller's buffer,
// following CryptoAPI's size query and ERROR_MORE_DATA rules; with
// CRYPT_DECODE_ALLOC_FLAG the buffer is LocalAlloc'ed into *(void**)out.
template <typename F>
BOOL layOut(F fill, DWORD flags, void* out, DWORD* len) {
  Arena measure;
  if (DWORD e = fill(measure)) return fail(e);
  const size_t need = measure.used() ? measure.used() : 1;
  if (need > 0xFFFFFFFFu) return fail(CRYPT_E_ASN1_LARGE);
  if (flags & CRYPT_DECODE_ALLOC_FLAG) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    BYTE* mem = static_cast<BYTE*>(LocalAlloc(0, need));
    if (!mem) return fail(ERROR_NOT_ENOUGH_MEMORY);
    Arena real(mem);
    fill(real);
    *static_cast<void**>(out) = mem;
    if (len) *len = static_cast<DWORD>(need);
    return TRUE;
  }
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (!out) {
    *len = static_cast<DWORD>(need);
    return TRUE;
  }
  if (*len < need) {
    *len = static_cast<DWORD>(need);
    return fail(ERROR_MORE_DATA);
  }
  Arena real(static_cast<BYTE*>(out));
  fill(real);
  *len = static_cast<DWORD>(need);
  return TRUE;
}

// Copies encoded bytes out with the size query and ERROR_MORE_DATA rules.
BOOL copyOut(const Bytes& src, BYTE* dst, DWORD* len);

// ---------------------------------------------------------------- structures
// Decoders fill records whose pointers go into the arena; they return 0 or
// the error code. Encoders append DER.
DWORD decodeCertInfo(const BYTE* p, size_t n, Arena& a, CERT_INFO* info);
DWORD decodeName(const BYTE* p, size_t n, Arena& a, CERT_NAME_INFO* info);
DWORD encodeCertInfo(const CERT_INFO& info, Bytes& out);
DWORD encodeName(const CERT_NAME_INFO& info, Bytes& out);
DWORD encodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg, Bytes& out);
DWORD encodeBitString(const CRYPT_BIT_BLOB& bits, unsigned tag, Bytes& out);
DWORD encodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& out);
DWORD decodeAlgorithm(const Tlv& t, Arena& a, CRYPT_ALGORITHM_IDENTIFIER& alg);
DWORD decodeBitString(const Tlv& t, Arena& a, CRYPT_BIT_BLOB& bits);

// Splits a signed certificate into its three parts (spans into `p`).
struct SignedParts {
  Tlv tbs, alg, sig;
};
bool splitSigned(const BYTE* p, size_t n, SignedParts& out);

// ---------------------------------------------------------------- contexts
struct StoreObject;

struct CertObject : CERT_CONTEXT {
  std::atomic<int> refs{1};
  std::unique_ptr<BYTE[]> block;               // the encoded bytes and the decoded CERT_INFO
  std::shared_ptr<StoreObject> owner;          // set for a context that lives in a store
  std::vector<std::pair<DWORD, Bytes>> props;  // in the order they were set
  HCRYPTPROV cachedProv = 0;                   // CryptAcquireCertificatePrivateKey's cache
  size_t storeIndex = 0;                       // where the store's walk last found it
  DWORD cachedSpec = 0;
  const Bytes* findProp(DWORD id) const;
  void setProp(DWORD id, const Bytes* value);  // null removes it
};

// A new context of the bytes (one reference); null and the error code when
// they are not a certificate.
CertObject* newCert(const BYTE* p, size_t n, DWORD* error);
// The object of a live context, or null.
CertObject* liveCert(PCCERT_CONTEXT c);
void releaseCert(CertObject* c);
// Copies every persistent property of `from` onto `to`.
void copyProps(const CertObject& from, CertObject& to);

// Store persistence (store.cpp): rewrite the store file after a change to
// one of its contexts; false when the file could not be written.
bool storeChanged(StoreObject& s);

std::recursive_mutex& certLock();

}  // namespace qv::cert
