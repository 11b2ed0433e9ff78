// SubjectPublicKeyInfo records of RSA keys: the DER RSAPublicKey
// (SEQUENCE of two INTEGERs) inside a CERT_PUBLIC_KEY_INFO.
#include <cstring>

#include "crypt_internal.h"
#include "qv/byte_reader.h"
#include "qv/der_reader.h"
#include "qv/der_writer.h"

namespace qv::crypt {
namespace {

// A non-negative INTEGER of the number.
void derInteger(qv::DerWriter& w, const BIGNUM* v) {
  Bytes mag(static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, mag.data());
  w.unsignedInteger(mag);
}

// The next DER element when its identifier is `tag`.
bool readTlv(ByteReader& in, BYTE tag, ByteReader::Span& contents) {
  // Reads from a copy and commits it on a match, so a failure leaves both in and contents
  // untouched.
  ByteReader at = in;
  der::Element e;
  if (!der::readElement(at, e) || e.header.identifier != tag) return false;
  contents = e.contents;
  in = at;
  return true;
}

// sizeof kRsaOid counts the terminating NUL, which has to be copied out too because pszObjId is a
// C string.
const char kRsaOid[] = szOID_RSA_RSA;
const BYTE kDerNull[] = {0x05, 0x00};

}  // namespace
}  // namespace qv::crypt

using namespace qv::crypt;

extern "C" {

BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
  ProvPtr prov = findProvider(hCryptProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!pcbInfo || !(dwCertEncodingType & X509_ASN_ENCODING)) return fail(ERROR_INVALID_PARAMETER);
  Slot slot;
  if (DWORD r = loadSlot(*prov, dwKeySpec, &slot)) return fail(r);
  if (!slot.key) return fail(NTE_NO_KEY);
  Bytes der;
  qv::DerWriter w(der);
  auto seq = w.open(0x30);
  derInteger(w, slot.key->n.get());
  derInteger(w, slot.key->e.get());
  if (!seq.close()) return fail(NTE_FAIL);

  const size_t head = sizeof(CERT_PUBLIC_KEY_INFO);
  // The result is one block: the structure, the OID string, the DER NULL parameters, then the
  // encoded key. For a 1024-bit modulus and exponent 65537 the key part is 140 bytes, so need is
  // head + 21 + 2 + 140.
  const size_t need = head + sizeof kRsaOid + sizeof kDerNull + der.size();
  if (!pInfo) {
    *pcbInfo = static_cast<DWORD>(need);
    return TRUE;
  }
  if (*pcbInfo < need) {
    *pcbInfo = static_cast<DWORD>(need);
    return fail(ERROR_MORE_DATA);
  }
  // The pointers stored in pInfo lead into the caller's own buffer, so there is nothing further to
  // free, but a bytewise copy of the block elsewhere would still point into the old one.
  BYTE* base = reinterpret_cast<BYTE*>(pInfo);
  BYTE* oid = base + head;
  BYTE* params = oid + sizeof kRsaOid;
  BYTE* key = params + sizeof kDerNull;
  std::memcpy(oid, kRsaOid, sizeof kRsaOid);
  std::memcpy(params, kDerNull, sizeof kDerNull);
  std::memcpy(key, der.data(), der.size());
  pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(oid);
  pInfo->Algorithm.Parameters = {static_cast<DWORD>(sizeof kDerNull), params};
  pInfo->PublicKey = {static_cast<DWORD>(der.size()), key, 0};
  *pcbInfo = static_cast<DWORD>(need);
  return TRUE;
}

BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                     HCRYPTKEY* phKey) {
  ProvPtr prov = findProvider(hCryptProv);
  if (!prov) return fail(NTE_BAD_UID);
  if (!pInfo || !phKey || !(dwCertEncodingType & X509_ASN_ENCODING)) return fail(ERROR_INVALID_PARAMETER);
  if (!pInfo->Algorithm.pszObjId || std::strcmp(pInfo->Algorithm.pszObjId, kRsaOid) != 0) return fail(NTE_BAD_ALGID);
  if (pInfo->PublicKey.cUnusedBits != 0 || (pInfo->PublicKey.cbData && !pInfo->PublicKey.pbData))
    return fail(NTE_BAD_DATA);
  qv::ByteReader in(pInfo->PublicKey.pbData, pInfo->PublicKey.cbData);
  qv::ByteReader::Span seq, ni, ei;
  // The SEQUENCE must fill the whole key field; trailing bytes are an error.
  if (!readTlv(in, 0x30, seq) || !in.empty()) return fail(NTE_BAD_DATA);
  qv::ByteReader fields(seq);
  // Exactly two INTEGERs may be present. A set top bit in the first content byte means a negative
  // number in DER, so a modulus starting with 0x80 or above has to come with a leading 00 byte.
  if (!readTlv(fields, 0x02, ni) || !readTlv(fields, 0x02, ei) || !fields.empty() || ni.empty() || ei.empty() ||
      (ni[0] & 0x80) || (ei[0] & 0x80))
    return fail(NTE_BAD_DATA);
  auto key = std::make_shared<RsaKey>();
  key->n.reset(BN_bin2bn(ni.data(), static_cast<int>(ni.size()), nullptr));
  key->e.reset(BN_bin2bn(ei.data(), static_cast<int>(ei.size()), nullptr));
  if (!key->n || !key->e) return fail(NTE_NO_MEMORY);
  const int bits = BN_num_bits(key->n.get());
  // Blobs carry the exponent in 32 bits and the modulus in whole bytes.
  if (bits < static_cast<int>(kRsaMinBits) || bits > static_cast<int>(kRsaMaxBits) || !BN_is_odd(key->n.get()) ||
      BN_is_zero(key->e.get()) || BN_num_bits(key->e.get()) > 32)
    return fail(NTE_BAD_PUBLIC_KEY);
  // Rounds up to whole bytes, the size the block and blob code works in: a 1021-bit modulus is
  // recorded as 1024, giving 128-byte blocks.
  key->bits = static_cast<DWORD>((bits + 7) / 8 * 8);
  auto k = std::make_shared<Key>();
  k->prov = prov;
  // The record does not say what the key is for, so the handle is made a key exchange key.
  k->alg = CALG_RSA_KEYX;
  k->rsa = std::move(key);
  *phKey = addKey(std::move(k));
  return TRUE;
}

}  // extern "C"
