// The low-level decoder: bytes are gathered until the final update, then
// parsed once; the parameters are read from the parsed form.
#include <mutex>
#include <set>

#include "msg_internal.h"

namespace qv::msg {
namespace {

using cert::Arena;
using cert::fail;

// State behind one HCRYPTMSG: the handle is this object's address. The spans in `m` may point into
// `data`, so `data` must stay unchanged once it has been parsed; `final` enforces that by refusing
// later updates.
struct MsgObject {
  DWORD flags = 0;
  Bytes data;
  // Set by the final update even when parsing fails. A parsed message is therefore marked by
  // `final` together with a nonzero `m.type`.
  bool final = false;
  Message m;
};

// Guards the set of open handles. Open, close and lookup take it; the messages themselves are not
// covered by it.
std::mutex& handleLock() {
  static std::mutex m;
  return m;
}
// Open handles by address. Callers hold handleLock() while they touch the set.
std::set<MsgObject*>& handles() {
  static std::set<MsgObject*> s;
  return s;
}

// Turns a handle into its object by looking the address up, without reading through it, so a
// closed or made-up handle gives null instead of a stray access.
MsgObject* live(HCRYPTMSG h) {
  std::lock_guard<std::mutex> lock(handleLock());
  auto* o = static_cast<MsgObject*>(h);
  return handles().count(o) ? o : nullptr;
}

// Hands out a DWORD parameter as its four bytes in memory order, under the same length rules as
// the byte-string parameters.
BOOL dword(DWORD v, void* out, DWORD* len) {
  return cert::copyOut(Bytes(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4), static_cast<BYTE*>(out),
                       len);
}

// Copies the bytes into the arena, so the structures handed out hold no pointers into the parsed
// message and can outlive the handle.
BYTE* put(Arena& a, const Bytes& b) { return a.copy(b.data(), b.size()); }

void fillAlgorithm(Arena& a, CRYPT_ALGORITHM_IDENTIFIER& alg, const std::string& oid, const Bytes& params) {
  alg.pszObjId = a.str(oid);
  alg.Parameters = {static_cast<DWORD>(params.size()), put(a, params)};
}

// Lays out two levels of arrays: the attributes, then each attribute's values. An empty level gets
// a null pointer and a count of 0.
void fillAttributes(Arena& a, CRYPT_ATTRIBUTES& out, const std::vector<Attribute>& attrs) {
  out.cAttr = static_cast<DWORD>(attrs.size());
  out.rgAttr = attrs.empty() ? nullptr : a.make<CRYPT_ATTRIBUTE>(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    CRYPT_ATTRIBUTE& at = out.rgAttr[i];
    at.pszObjId = a.str(attrs[i].oid);
    at.cValue = static_cast<DWORD>(attrs[i].values.size());
    at.rgValue = attrs[i].values.empty() ? nullptr : a.make<CRYPT_ATTR_BLOB>(attrs[i].values.size());
    for (size_t v = 0; v < attrs[i].values.size(); ++v)
      at.rgValue[v] = {static_cast<DWORD>(attrs[i].values[v].size()), put(a, attrs[i].values[v])};
  }
}

// Message integers are big-endian while CryptoAPI's serial numbers are little-endian: 01 02 03
// becomes 03 02 01.
Bytes littleEndian(const Bytes& be) { return Bytes(be.rbegin(), be.rend()); }

void fillIssuerSerial(Arena& a, CERT_INFO& info, const Bytes& issuer, const Bytes& serial) {
  info.Issuer = {static_cast<DWORD>(issuer.size()), put(a, issuer)};
  Bytes le = littleEndian(serial);
  info.SerialNumber = {static_cast<DWORD>(le.size()), put(a, le)};
}

// Parameters that belong to one signer. Type and index are checked before `param` is looked at, so
// an unknown parameter with a bad index reports the index.
BOOL signerParam(const Message& m, DWORD param, DWORD index, void* out, DWORD* len) {
  if (m.type != CMSG_SIGNED) return fail(CRYPT_E_INVALID_MSG_TYPE);
  if (index >= m.signers.size()) return fail(CRYPT_E_INVALID_INDEX);
  const Signer& s = m.signers[index];
  switch (param) {
    case CMSG_SIGNER_INFO_PARAM:
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            auto* si = a.make<CMSG_SIGNER_INFO>();
            si->dwVersion = s.version;
            // A signer named by key identifier has no issuer, so this blob is then empty.
            si->Issuer = {static_cast<DWORD>(s.issuer.size()), put(a, s.issuer)};
            Bytes le = littleEndian(s.serial);
            si->SerialNumber = {static_cast<DWORD>(le.size()), put(a, le)};
            fillAlgorithm(a, si->HashAlgorithm, s.digestOid, s.digestParams);
            fillAlgorithm(a, si->HashEncryptionAlgorithm, s.sigOid, s.sigParams);
            // Not reversed, unlike the serial number: the signature stays big-endian, as the
            // record promises.
            si->EncryptedHash = {static_cast<DWORD>(s.signature.size()), put(a, s.signature)};
            fillAttributes(a, si->AuthAttrs, s.authAttrs);
            fillAttributes(a, si->UnauthAttrs, s.unauthAttrs);
            return 0;
          },
          0, out, len);
    case CMSG_SIGNER_CERT_INFO_PARAM:
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            auto* info = a.make<CERT_INFO>();
            fillIssuerSerial(a, *info, s.issuer, s.serial);
            return 0;
          },
          0, out, len);
    case CMSG_SIGNER_HASH_ALGORITHM_PARAM:
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            fillAlgorithm(a, *a.make<CRYPT_ALGORITHM_IDENTIFIER>(), s.digestOid, s.digestParams);
            return 0;
          },
          0, out, len);
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
      const auto& attrs = param == CMSG_SIGNER_AUTH_ATTR_PARAM ? s.authAttrs : s.unauthAttrs;
      // A signer without such attributes is an error here, whereas CMSG_SIGNER_INFO_PARAM reports
      // the same case as a count of 0.
      if (attrs.empty()) return fail(CRYPT_E_ATTRIBUTES_MISSING);
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            fillAttributes(a, *a.make<CRYPT_ATTRIBUTES>(), attrs);
            return 0;
          },
          0, out, len);
    }
    case CMSG_ENCRYPTED_DIGEST:
      return cert::copyOut(s.signature, static_cast<BYTE*>(out), len);
    case CMSG_ENCODED_SIGNER:
      return cert::copyOut(s.encoded, static_cast<BYTE*>(out), len);
    // Hashes the content anew on each call, with this signer's own digest algorithm. It is not the
    // digest stored in the signed attributes and says nothing about whether the signature holds.
    case CMSG_COMPUTED_HASH_PARAM: {
      const EVP_MD* md = digestByOid(s.digestOid);
      if (!md) return fail(CRYPT_E_UNKNOWN_ALGO);
      Bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
      unsigned dl = 0;
      // Empty content may come with a null pointer, so a valid address stands in for it; with size
      // 0 nothing is read from it.
      if (EVP_Digest(m.content.size ? m.content.data : reinterpret_cast<const BYTE*>(""), m.content.size, d.data(), &dl,
                     md, nullptr) != 1)
        return fail(NTE_FAIL);
      return cert::copyOut(d, static_cast<BYTE*>(out), len);
    }
    default:
      return fail(CRYPT_E_INVALID_MSG_TYPE);
  }
}

// Answers the parameters of the message as a whole and passes the rest to signerParam. `index`
// counts within the list asked for (certificates, CRLs, recipients or signers) and is ignored by
// single-valued parameters.
BOOL getParam(const Message& m, DWORD param, DWORD index, void* out, DWORD* len) {
  BYTE* bytes = static_cast<BYTE*>(out);
  switch (param) {
    case CMSG_TYPE_PARAM:
      return dword(m.type, out, len);
    case CMSG_VERSION_PARAM:
      if (m.type == CMSG_DATA) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return dword(m.version, out, len);
    case CMSG_CONTENT_PARAM:
      // The decoder holds no content key, so an enveloped message has just its ciphertext here;
      // CryptDecryptMessage does the decryption.
      if (m.type == CMSG_ENVELOPED) return fail(CRYPT_E_NOT_DECRYPTED);
      return copySpan(m.content, bytes, len);
    case CMSG_BARE_CONTENT_PARAM:
      // Only messages being encoded have it.
      return fail(CRYPT_E_INVALID_MSG_TYPE);
    case CMSG_ENCODED_MESSAGE:
      return copySpan(m.encoded, bytes, len);
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
      Bytes text(m.innerType.begin(), m.innerType.end());
      // The OID is handed out as a C string and its terminator counts in the length:
      // "1.2.840.113549.1.7.1" takes 21 bytes.
      text.push_back(0);
      return cert::copyOut(text, bytes, len);
    }
    case CMSG_SIGNER_COUNT_PARAM:
      if (m.type != CMSG_SIGNED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return dword(static_cast<DWORD>(m.signers.size()), out, len);
    case CMSG_CERT_COUNT_PARAM:
      if (m.type != CMSG_SIGNED && m.type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return dword(static_cast<DWORD>(m.certs.size()), out, len);
    case CMSG_CERT_PARAM:
      // No type check is needed: a message without certificates has an empty list, so each index
      // fails here.
      if (index >= m.certs.size()) return fail(CRYPT_E_INVALID_INDEX);
      return cert::copyOut(m.certs[index], bytes, len);
    case CMSG_CRL_COUNT_PARAM:
      if (m.type != CMSG_SIGNED && m.type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return dword(static_cast<DWORD>(m.crls.size()), out, len);
    case CMSG_CRL_PARAM:
      if (index >= m.crls.size()) return fail(CRYPT_E_INVALID_INDEX);
      return cert::copyOut(m.crls[index], bytes, len);
    case CMSG_RECIPIENT_COUNT_PARAM:
      if (m.type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return dword(static_cast<DWORD>(m.recipients.size()), out, len);
    case CMSG_RECIPIENT_INFO_PARAM:
      if (m.type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      if (index >= m.recipients.size()) return fail(CRYPT_E_INVALID_INDEX);
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            auto* info = a.make<CERT_INFO>();
            fillIssuerSerial(a, *info, m.recipients[index].issuer, m.recipients[index].serial);
            // CERT_INFO has no field for key transport, so the recipient's key encryption
            // algorithm travels in SignatureAlgorithm.
            fillAlgorithm(a, info->SignatureAlgorithm, m.recipients[index].keyAlgOid, m.recipients[index].keyAlgParams);
            return 0;
          },
          0, out, len);
    case CMSG_ENVELOPE_ALGORITHM_PARAM:
      if (m.type != CMSG_ENVELOPED) return fail(CRYPT_E_INVALID_MSG_TYPE);
      return cert::layOut(
          [&](Arena& a) -> DWORD {
            fillAlgorithm(a, *a.make<CRYPT_ALGORITHM_IDENTIFIER>(), m.contentAlgOid, m.contentAlgParams);
            return 0;
          },
          0, out, len);
    default:
      return signerParam(m, param, index, out, len);
  }
}

}  // namespace
}  // namespace qv::msg

using namespace qv::msg;
using qv::cert::fail;

extern "C" {

HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV, PCERT_INFO,
                                      void* pStreamInfo) {
  // Streaming through callbacks is refused, since the message is parsed in one piece. Other
  // encoding bits may be set beside PKCS_7_ASN_ENCODING.
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING) || pStreamInfo) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  (void)dwMsgType;  // the type is taken from the message itself
  auto* o = new MsgObject;
  o->flags = dwFlags;
  std::lock_guard<std::mutex> lock(handleLock());
  // From here on live() accepts the handle; CryptMsgClose takes it out again.
  handles().insert(o);
  return o;
}

BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  MsgObject* o = live(hCryptMsg);
  if (!o) return fail(E_INVALIDARG);
  // More bytes could move `data` and leave the spans of the parsed message dangling, so nothing is
  // accepted after the final update, whether its parse succeeded or not.
  if (o->final) return fail(CRYPT_E_MSG_ERROR);
  // A null pointer with length 0 is allowed, so a caller can send the data first and finish with
  // an empty final update.
  if (cbData && !pbData) return fail(E_INVALIDARG);
  if (cbData) o->data.insert(o->data.end(), pbData, pbData + cbData);
  if (!fFinal) return TRUE;
  o->final = true;
  if (DWORD e = parseMessage(o->data.data(), o->data.size(), o->m)) {
    // A failed parse may have filled part of the message. Resetting it brings `type` back to 0,
    // which makes CryptMsgGetParam answer "not ready" instead of giving out halves.
    o->m = Message{};
    return fail(e);
  }
  return TRUE;
}

BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  MsgObject* o = live(hCryptMsg);
  if (!o || !pcbData) return fail(E_INVALIDARG);
  // Covers both a message still being gathered and one whose parse failed.
  if (!o->final || o->m.type == 0) return fail(CRYPT_E_STREAM_MSG_NOT_READY);
  return getParam(o->m, dwParamType, dwIndex, pvData, pcbData);
}

BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
  // Closing a null handle succeeds and does nothing.
  if (!hCryptMsg) return TRUE;
  std::lock_guard<std::mutex> lock(handleLock());
  auto* o = static_cast<MsgObject*>(hCryptMsg);
  // Erasing compares the address alone, so a second close of the same handle fails here and never
  // reaches the delete.
  if (!handles().erase(o)) return fail(E_INVALIDARG);
  delete o;
  return TRUE;
}

}  // extern "C"
