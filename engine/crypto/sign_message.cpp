/*
 * Fills a CRYPT_SIGN_MESSAGE_PARA from the caller's choices and has CryptSignMessage build the
 * signed message in one call.
 */
#include "engine/crypto/sign_message.h"

namespace qv {

bool signMessage(PCCERT_CONTEXT signer, const BYTE* data[], DWORD lengths[], DWORD count,
                 SignedAttributeList& attributes, BYTE* output, DWORD& outputLength, bool includeSignerCertificate,
                 bool includeContent, ALG_ID hashAlgorithm) {
  CRYPT_SIGN_MESSAGE_PARA para{};
  para.cbSize = 68;
  para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  para.pSigningCert = signer;
  // These OIDs name the hash as the messages have always named it; OpenSSL
  // reads the signature OIDs as their hash.
  const char* oid = hashAlgorithm == CALG_MD5       ? "1.2.840.113549.2.5"
                    : hashAlgorithm == CALG_SHA_256 ? "1.2.840.113549.1.1.11"
                                                    : "1.2.840.113549.1.1.5";
  para.HashAlgorithm.pszObjId = const_cast<char*>(oid);
  // The certificate array is the address of the `signer` parameter itself, which lives until the
  // call below has returned.
  para.cMsgCert = includeSignerCertificate ? 1 : 0;
  para.rgpMsgCert = includeSignerCertificate ? &signer : nullptr;
  para.cAuthAttr = static_cast<DWORD>(attributes.count() > 0 ? attributes.count() : 0);
  para.rgAuthAttr = attributes.entriesOrNull();
  // CryptSignMessage asks whether the signature is detached, so `includeContent` goes in negated.
  // A null `output` just returns the needed size.
  return CryptSignMessage(&para, !includeContent, count, data, lengths, output, &outputLength) != FALSE;
}

}  // namespace qv
