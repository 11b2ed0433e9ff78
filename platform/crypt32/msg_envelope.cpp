// Enveloped messages: the content encrypted under a fresh key in CBC, the key
// encrypted to each recipient's RSA key (PKCS #1 v1.5). Decryption unwraps
// the key through the provider holding the recipient's private key, so a
// wrong key is an error and never a made-up content key.
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "msg_internal.h"
#include "qv/rsa_oaep.h"

namespace qv::msg {
namespace {

using cert::fail;

// A content cipher this layer can both write and read. An OID outside the table gives
// CRYPT_E_UNKNOWN_ALGO in both directions.
struct CipherInfo {
  const char* oid;
  const EVP_CIPHER* (*cipher)();
  // Sets the size of a fresh content key and is the size an unwrapped key must have.
  size_t keyBytes;
};

const CipherInfo kCiphers[] = {
    {szOID_RSA_DES_EDE3_CBC, EVP_des_ede3_cbc, 24}, {szOID_OIWSEC_desCBC, EVP_des_cbc, 8},
    {szOID_NIST_AES128_CBC, EVP_aes_128_cbc, 16},   {szOID_NIST_AES192_CBC, EVP_aes_192_cbc, 24},
    {szOID_NIST_AES256_CBC, EVP_aes_256_cbc, 32},
};

// Compares the dotted text exactly. The result points into the static table, so nobody frees it.
const CipherInfo* cipherByOid(const std::string& oid) {
  for (const CipherInfo& c : kCiphers)
    if (oid == c.oid) return &c;
  return nullptr;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Encrypts or decrypts in one go with the padding EVP applies by default. The IV length is checked
// here but the key length is not: `key` must hold keyBytes bytes, as EVP reads that many. On
// failure false is returned, and no partial output is left in `out` once the cipher has run.
bool runCipher(const CipherInfo& c, bool encrypt, const Bytes& key, const Bytes& iv, const BYTE* in, size_t n,
               Bytes& out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = c.cipher();
  // The limit keeps `n`, and the output with one more block, within the int that EVP counts in.
  if (!ctx || iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) || n > 0x7FFFFF00u) return false;
  // Padding can add up to a whole block: 16 bytes under AES become 32, and 20 bytes also become
  // 32.
  out.assign(n + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)), 0);
  int a = 0, b = 0;
  // Update is skipped for empty input, whose pointer may be null; when encrypting, the final step
  // still writes one block of padding.
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            (n == 0 || EVP_CipherUpdate(ctx.get(), out.data(), &a, in, static_cast<int>(n)) == 1) &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1;
  // `a` counts what the update wrote and `b` what the final step added; for 20 bytes under AES
  // that is 16 + 16.
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return ok;
}

// The recipient's key, taken from its certificate, wraps the content key.
DWORD wrapKey(PCCERT_CONTEXT cert, const Bytes& cek, Bytes& out) {
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const unsigned char* p = cert->pbCertEncoded;
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, cert->cbCertEncoded));
  // Borrowed from the certificate object, so it is valid as long as `x` is.
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  if (!key) return CRYPT_E_ASN1_BADTAG;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return NTE_BAD_ALGID;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) != 1)
    return NTE_FAIL;
  // The call without a buffer gave the largest size, 256 for a 2048-bit key; the second call
  // writes the ciphertext and sets the true length.
  out.assign(len, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, cek.data(), cek.size()) != 1) return NTE_FAIL;
  out.resize(len);
  return 0;
}

// The content key through the provider of the certificate's private key;
// the provider takes the ciphertext little-endian. `oaep` is null for
// PKCS #1 v1.5.
DWORD unwrapKey(PCCERT_CONTEXT cert, const Bytes& wrapped, const OaepParams* oaep, Bytes& cek) {
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  // Tells whether the provider handle is ours to release or is held elsewhere.
  BOOL callerFrees = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &spec, &callerFrees)) return GetLastError();
  HCRYPTKEY key = 0;
  DWORD e = 0;
  // Reversed into the provider's byte order. Decryption happens in place, so this buffer holds the
  // content key afterwards.
  Bytes buf(wrapped.rbegin(), wrapped.rend());
  DWORD len = static_cast<DWORD>(buf.size());
  if (!CryptGetUserKey(prov, spec, &key))
    e = GetLastError();
  else if (oaep ? !qvRsaDecryptOaep(key, EVP_MD_get0_name(oaep->md), EVP_MD_get0_name(oaep->mgfMd), oaep->label.data(),
                                    static_cast<DWORD>(oaep->label.size()), buf.data(), &len)
                : !CryptDecrypt(key, 0, TRUE, 0, buf.data(), &len))
    e = GetLastError();
  // The error was saved in `e` before this, because the cleanup calls may change the last error.
  if (key) CryptDestroyKey(key);
  if (callerFrees) CryptReleaseContext(prov, 0);
  if (e) return e;
  // `len` is now the plaintext length, such as 16 of 256 bytes for an AES-128 key. The key itself
  // is not reversed.
  cek.assign(buf.begin(), buf.begin() + len);
  OPENSSL_cleanse(buf.data(), buf.size());
  return 0;
}

}  // namespace
}  // namespace qv::msg

using namespace qv::msg;
using qv::cert::fail;

extern "C" {

BOOL WINAPI CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                                BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob) {
  if (!pEncryptPara || !pcbEncryptedBlob || cRecipientCert == 0 || !rgpRecipientCert ||
      (cbToBeEncrypted && !pbToBeEncrypted) || !pEncryptPara->ContentEncryptionAlgorithm.pszObjId)
    return fail(E_INVALIDARG);
  if (pEncryptPara->dwInnerContentType != 0 && pEncryptPara->dwInnerContentType != CMSG_DATA)
    return fail(CRYPT_E_INVALID_MSG_TYPE);
  const char* algOid = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
  const CipherInfo* c = cipherByOid(algOid);
  if (!c) return fail(CRYPT_E_UNKNOWN_ALGO);
  // Key and IV are fresh on each call, a size query included. The call that follows it yields
  // different bytes of the same length.
  Bytes cek(c->keyBytes), iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(c->cipher())));
  if (RAND_bytes(cek.data(), static_cast<int>(cek.size())) != 1 ||
      RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    return fail(NTE_FAIL);

  Bytes message;
  qv::DerWriter w(message);
  // Elements nest, so they must be closed from the inside out: each recipient, the set, the
  // content info, then this one.
  ContentInfoWriter envelopedData(w, szOID_RSA_envelopedData, 0);
  // The set of recipients; each entry carries the same content key wrapped for a different
  // certificate.
  auto infos = w.open(0x31);
  for (DWORD i = 0; i < cRecipientCert; ++i) {
    PCCERT_CONTEXT r = rgpRecipientCert[i];
    if (!r || !r->pbCertEncoded || !r->pCertInfo) return fail(E_INVALIDARG);
    Bytes wrapped;
    if (DWORD e = wrapKey(r, cek, wrapped)) {
      OPENSSL_cleanse(cek.data(), cek.size());
      return fail(e);
    }
    const CERT_INFO& info = *r->pCertInfo;
    auto ktri = w.open(0x30);
    w.unsignedInteger(std::uint64_t{0});
    // Recipients are named by issuer and serial number here, never by key identifier. The null
    // parameters are written as an ASN.1 NULL.
    const bool written = writeIssuerAndSerial(w, info) && writeAlgorithmId(w, szOID_RSA_RSA, nullptr);
    w.octetString(wrapped);
    if (!written || !ktri.close()) {
      OPENSSL_cleanse(cek.data(), cek.size());
      return fail(CRYPT_E_ASN1_ERROR);
    }
  }
  if (!infos.close()) {
    OPENSSL_cleanse(cek.data(), cek.size());
    return fail(CRYPT_E_ASN1_ERROR);
  }
  Bytes encrypted;
  const bool ok = runCipher(*c, true, cek, iv, pbToBeEncrypted, cbToBeEncrypted, encrypted);
  // The key is wrapped for all recipients and the content is encrypted, so it is wiped before the
  // result is checked.
  OPENSSL_cleanse(cek.data(), cek.size());
  if (!ok) return fail(NTE_FAIL);

  auto eci = w.open(0x30);
  bool written = w.oid(szOID_RSA_data);
  auto contentAlg = w.open(0x30);
  // The writer call stands first in this and the following lines so that it runs even after an
  // earlier failure; `written` just collects the outcome.
  written = w.oid(algOid) && written;
  // The IV is the cipher's algorithm parameter, an OCTET STRING, which is where
  // CryptDecryptMessage reads it back.
  w.octetString(iv);
  written = contentAlg.close() && written;
  // Tag 0x80 replaces the usual octet string tag: the ciphertext is an implicitly tagged [0].
  w.octetString(encrypted, 0x80);
  written = eci.close() && written;
  if (!envelopedData.close() || !written) return fail(CRYPT_E_ASN1_ERROR);
  return qv::cert::copyOut(message, pbEncryptedBlob, pcbEncryptedBlob);
}

BOOL WINAPI CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                                DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                PCCERT_CONTEXT* ppXchgCert) {
  // Cleared first, so each failure below leaves the caller with null.
  if (ppXchgCert) *ppXchgCert = nullptr;
  if (!pDecryptPara || (cbEncryptedBlob && !pbEncryptedBlob) ||
      (pDecryptPara->cCertStore && !pDecryptPara->rghCertStore))
    return fail(E_INVALIDARG);
  Message m;
  if (DWORD e = parseMessage(pbEncryptedBlob, cbEncryptedBlob, m)) return fail(e);
  if (m.type != CMSG_ENVELOPED) return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  const CipherInfo* c = cipherByOid(m.contentAlgOid);
  if (!c) return fail(CRYPT_E_UNKNOWN_ALGO);
  Tlv ivTlv;
  // The ciphers in the table take a bare OCTET STRING as parameter. Its length is checked later,
  // in runCipher.
  if (!qv::cert::readOne(m.contentAlgParams.data(), m.contentAlgParams.size(), 0x04, ivTlv))
    return fail(CRYPT_E_ASN1_BADTAG);
  const Bytes iv(ivTlv.body, ivTlv.body + ivTlv.len);

  // The first recipient whose certificate and private key are at hand.
  DWORD lastError = CRYPT_E_NO_DECRYPT_CERT;
  for (DWORD s = 0; s < pDecryptPara->cCertStore; ++s) {
    PCCERT_CONTEXT cert = nullptr;
    // The enumeration frees the context passed back in, so `continue` needs no free; leaving the
    // loop early means freeing `cert` or handing it on.
    while ((cert = CertEnumCertificatesInStore(pDecryptPara->rghCertStore[s], cert)) != nullptr) {
      for (const Recipient& r : m.recipients) {
        // A recipient carries either a key identifier or an issuer with serial number; an empty
        // identifier means the latter.
        const bool named = r.keyId.empty() ? sameIssuerSerial(cert, r.issuer, r.serial) : hasKeyId(cert, r.keyId);
        if (!named) continue;
        // A recipient that is ours but whose key transport is unknown or
        // malformed says so, rather than that no key was found.
        OaepParams oaep;
        const bool isOaep = r.keyAlgOid == kOidRsaOaep;
        if (r.keyAlgOid != szOID_RSA_RSA && !isOaep) {
          lastError = CRYPT_E_UNKNOWN_ALGO;
          continue;
        }
        if (isOaep) {
          if (DWORD e = parseOaepParams(r.keyAlgParams, oaep)) {
            lastError = e;
            continue;
          }
        }
        Bytes cek;
        if (DWORD e = unwrapKey(cert, r.encryptedKey, isOaep ? &oaep : nullptr, cek)) {
          // One certificate may lack a usable key while another has it, so the search goes on and
          // the latest error is kept.
          lastError = e;
          continue;
        }
        Bytes plain;
        // The length test must come first, because runCipher trusts the key to be long enough for
        // the cipher.
        const bool ok = cek.size() == c->keyBytes &&
                        runCipher(*c, false, cek, iv, m.encryptedContent.data, m.encryptedContent.size, plain);
        OPENSSL_cleanse(cek.data(), cek.size());
        // Once a key has been unwrapped the search ends: a wrong key size or bad content is final,
        // and no other recipient is tried.
        if (!ok) {
          CertFreeCertificateContext(cert);
          return fail(NTE_BAD_DATA);
        }
        BOOL out = TRUE;
        // Without a length pointer nothing is copied out, and the call just reports whether the
        // message can be decrypted.
        if (pcbDecrypted) out = qv::cert::copyOut(plain, pbDecrypted, pcbDecrypted);
        OPENSSL_cleanse(plain.data(), plain.size());
        // On success the enumeration's context passes to the caller, who must free it; if the copy
        // failed or nobody asked for it, it is freed here.
        if (out && ppXchgCert)
          *ppXchgCert = cert;
        else
          CertFreeCertificateContext(cert);
        return out;
      }
    }
  }
  // With no stores or no matching certificate this is still CRYPT_E_NO_DECRYPT_CERT; otherwise it
  // is the error of the last recipient that matched.
  return fail(lastError);
}

}  // extern "C"
