#include "engine/crypto/message_shape.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/bytes/reader.h"
#include "qv/der_reader.h"
#include "win32/cryptmsg.h"
#include "win32/kernel32.h"

namespace qv {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Nesting taken in indefinite-length encodings; messages nest a few levels.
constexpr int kMaxDepth = 64;
// The longest header: an identifier of six bytes and a length of five.
constexpr std::size_t kLongestHeader = 11;

enum class Walk { whole, cut, bad };

// A header that fails only because the data stop inside it: it reads when
// bytes are added after it.
bool headerCut(const ByteReader& in) {
  if (in.remaining() >= kLongestHeader) return false;
  std::vector<unsigned char> padded(in.rest().begin(), in.rest().end());
  padded.resize(kLongestHeader + 1, 0x01);
  ByteReader longer(padded);
  der::Header h;
  return der::readHeader(longer, h, der::Rules::ber);
}

// One element, its end found by its length, or for an indefinite length by
// the end-of-contents pair after its elements.
Walk walkElement(ByteReader& in, int depth) {
  der::Header h;
  if (!der::readHeader(in, h, der::Rules::ber)) return headerCut(in) ? Walk::cut : Walk::bad;
  if (!h.indefinite) return in.skip(h.length) ? Walk::whole : Walk::cut;
  if (!h.constructed() || depth >= kMaxDepth) return Walk::bad;
  for (;;) {
    ByteReader at = in;
    unsigned char first = 1, second = 1;
    if (!at.u8(first) || (first == 0 && !at.u8(second))) return Walk::cut;
    if (first == 0 && second == 0) {
      in = at;
      return Walk::whole;
    }
    if (const Walk w = walkElement(in, depth + 1); w != Walk::whole) return w;
  }
}

// Restores the last error when it goes.
struct KeepLastError {
  DWORD error = GetLastError();
  ~KeepLastError() { SetLastError(error); }
};

struct OpenMessage {
  explicit OpenMessage(const ByteVector& bytes) : h(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr)) {
    read = h && !bytes.empty() && CryptMsgUpdate(h, bytes.data(), static_cast<DWORD>(bytes.size()), TRUE);
  }
  ~OpenMessage() {
    if (h) CryptMsgClose(h);
  }
  OpenMessage(const OpenMessage&) = delete;
  OpenMessage& operator=(const OpenMessage&) = delete;
  HCRYPTMSG h;
  bool read = false;
};

}  // namespace

MessageShape unsignedMessageShape(const ByteVector& message) {
  KeepLastError keep;
  if (message.empty()) return MessageShape::other;
  OpenMessage m(message);
  if (!m.read) {
    ByteReader in(message);
    return walkElement(in, 0) == Walk::cut ? MessageShape::endsEarly : MessageShape::other;
  }
  DWORD type = 0, length = sizeof type;
  if (!CryptMsgGetParam(m.h, CMSG_TYPE_PARAM, 0, &type, &length) || type != CMSG_SIGNED) return MessageShape::other;
  DWORD signers = 0;
  length = sizeof signers;
  if (!CryptMsgGetParam(m.h, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &length) || signers != 0) return MessageShape::other;
  DWORD contentLength = 0;
  const bool content = CryptMsgGetParam(m.h, CMSG_CONTENT_PARAM, 0, nullptr, &contentLength) && contentLength > 0;
  return content ? MessageShape::noSigner : MessageShape::certificatesOnly;
}

bool signerMayBe(const ByteVector& message, DWORD index, PCCERT_CONTEXT cert) {
  KeepLastError keep;
  if (!cert) return false;
  OpenMessage m(message);
  DWORD length = 0;
  if (!m.read || !CryptMsgGetParam(m.h, CMSG_SIGNER_CERT_INFO_PARAM, index, nullptr, &length)) return true;
  std::vector<void*> room(length / sizeof(void*) + 1);
  if (!CryptMsgGetParam(m.h, CMSG_SIGNER_CERT_INFO_PARAM, index, room.data(), &length)) return true;
  const auto* id = reinterpret_cast<const CERT_INFO*>(room.data());
  // A signer named by its key identifier carries no issuer here.
  if (id->Issuer.cbData == 0) return true;
  auto same = [](const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
  };
  const CERT_INFO* own = cert->pCertInfo;
  return same(id->Issuer, own->Issuer) && same(id->SerialNumber, own->SerialNumber);
}

const char* missingSignedAttribute(const ByteVector& message, DWORD index) {
  KeepLastError keep;
  OpenMessage m(message);
  DWORD length = 0;
  if (!m.read) return nullptr;
  // An empty set of signed attributes reads as none: it lacks the content
  // type first.
  if (!CryptMsgGetParam(m.h, CMSG_SIGNER_AUTH_ATTR_PARAM, index, nullptr, &length))
    return GetLastError() == CRYPT_E_ATTRIBUTES_MISSING ? "content-type" : nullptr;
  std::vector<void*> room(length / sizeof(void*) + 1);
  if (!CryptMsgGetParam(m.h, CMSG_SIGNER_AUTH_ATTR_PARAM, index, room.data(), &length)) return nullptr;
  const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(room.data());
  bool contentType = false, digest = false;
  for (DWORD i = 0; i < attributes->cAttr; ++i) {
    const char* oid = attributes->rgAttr[i].pszObjId;
    contentType = contentType || (oid && std::strcmp(oid, szOID_RSA_contentType) == 0);
    digest = digest || (oid && std::strcmp(oid, szOID_RSA_messageDigest) == 0);
  }
  return !contentType ? "content-type" : !digest ? "message-digest" : nullptr;
}

}  // namespace qv
