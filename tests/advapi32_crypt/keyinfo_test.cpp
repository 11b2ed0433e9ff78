/*
 * Checks the X.509 form of an RSA public key in both directions. A generated pair is exported as a
 * CERT_PUBLIC_KEY_INFO, compared with OpenSSL's DER encoding of the same key, and imported again
 * to give the same blob. A second test starts from a small hand-made DER record and breaks it in
 * one way per row, expecting a particular error for each.
 */
#include <openssl/x509.h>

#include <cstring>

#include "advapi32_crypt/crypt_fixture.h"

using namespace cryptfix;

namespace {

class PublicKeyInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override { CryptReleaseContext(prov_, 0); }
  HCRYPTPROV prov_ = 0;
};

// The 1000-byte buffer is ample for the keys here; a 1024-bit one needs 20 + 128 = 148. Equal
// blobs mean equal modulus and exponent, which is how the tests compare two handles.
Bytes publicBlob(HCRYPTKEY k) {
  Bytes b(1000);
  DWORD len = static_cast<DWORD>(b.size());
  EXPECT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, b.data(), &len));
  b.resize(len);
  return b;
}

TEST_F(PublicKeyInfo, ExportMatchesOpenSslAndImportsBack) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, (1024u << 16), &k));
  DWORD size = 0;
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
  // The record is followed in the same buffer by the data its pointers refer to, so size exceeds
  // the structure. A vector of the structure type gives correct alignment, and the + 1 makes up
  // for the division rounding down.
  std::vector<CERT_PUBLIC_KEY_INFO> room(size / sizeof(CERT_PUBLIC_KEY_INFO) + 1);
  DWORD len = size - 1;
  EXPECT_FALSE(CryptExportPublicKeyInfo(prov_, AT_KEYEXCHANGE, X509_ASN_ENCODING, room.data(), &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  len = size;
  ASSERT_TRUE(CryptExportPublicKeyInfo(prov_, AT_KEYEXCHANGE, X509_ASN_ENCODING, room.data(), &len));
  CERT_PUBLIC_KEY_INFO* info = room.data();
  EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  // 05 00 is the DER NULL that RSA keys carry as their algorithm parameters.
  EXPECT_EQ(toHex(Bytes(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.pbData + 2)), "0500");

  const Bytes blob = publicBlob(k);
  EVP_PKEY* pkey = pkeyFromBlob(blob);
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself, so der must be released with
  // OPENSSL_free.
  int derLen = i2d_PublicKey(pkey, &der);
  ASSERT_GT(derLen, 0);
  EXPECT_EQ(Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData), Bytes(der, der + derLen));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);

  HCRYPTKEY back = 0;
  ASSERT_TRUE(CryptImportPublicKeyInfo(prov_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info, &back));
  EXPECT_EQ(publicBlob(back), blob);
  CryptDestroyKey(back);
  CryptDestroyKey(k);

  HCRYPTKEY none = 0;
  len = size;
  // Only an exchange pair was generated. len is set back to the full size first, so the missing
  // signature pair is the only reason to fail.
  EXPECT_FALSE(CryptExportPublicKeyInfo(prov_, AT_SIGNATURE, X509_ASN_ENCODING, room.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  (void)none;
}

TEST_F(PublicKeyInfo, BadRecordsAreRefused) {
  // SEQUENCE { INTEGER n (65 bytes, 512 bits), INTEGER 3 }
  Bytes good = {0x30, 0x46, 0x02, 0x41, 0x00};
  // The top bit of 0xC1 is set, so the 0x00 before it keeps the INTEGER positive. With 62 filler
  // bytes and an odd last byte the modulus has 64 bytes, and the record 72, of which the outer
  // length 0x46 counts 70.
  good.push_back(0xC1);
  good.insert(good.end(), 62, 0x5A);
  good.push_back(0x01);
  good.insert(good.end(), {0x02, 0x01, 0x03});
  ASSERT_EQ(good.size(), 0x48u);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes longForm = good;
  longForm[1] = 0x85;  // a five-byte length
  // The outer length in two length bytes instead of one: BER, not DER.
  Bytes notShortest = {0x30, 0x82, 0x00};
  notShortest.insert(notShortest.end(), good.begin() + 1, good.end());
  Bytes negative = good;
  negative[4] = 0x80;
  Bytes evenModulus = good;
  // The three bytes of the exponent come last, so the modulus ends at size - 4, index 68.
  evenModulus[good.size() - 4] = 0x02;
  Bytes hugeExponent = {0x30, 0x4B, 0x02, 0x41, 0x00};
  hugeExponent.insert(hugeExponent.end(), good.begin() + 5, good.begin() + 69);
  // A six-byte exponent, 2^40 + 1. It is odd, so only its size is at fault.
  hugeExponent.insert(hugeExponent.end(), {0x02, 0x06, 0x01, 0, 0, 0, 0, 1});
  hugeExponent[1] = static_cast<BYTE>(hugeExponent.size() - 2);

  struct Case {
    const char* what;
    const char* oid;
    Bytes der;
    DWORD unused;
    DWORD error;
  } cases[] = {
      {"well formed", szOID_RSA_RSA, good, 0, 0},
      {"other algorithm", "1.2.840.10045.2.1", good, 0, NTE_BAD_ALGID},
      {"truncated", szOID_RSA_RSA, Bytes(good.begin(), good.end() - 1), 0, NTE_BAD_DATA},
      {"trailing byte", szOID_RSA_RSA, trailing, 0, NTE_BAD_DATA},
      {"length past the end", szOID_RSA_RSA, longForm, 0, NTE_BAD_DATA},
      {"length not in its shortest form", szOID_RSA_RSA, notShortest, 0, NTE_BAD_DATA},
      {"negative modulus", szOID_RSA_RSA, negative, 0, NTE_BAD_DATA},
      {"unused bits", szOID_RSA_RSA, good, 3, NTE_BAD_DATA},
      {"empty", szOID_RSA_RSA, {}, 0, NTE_BAD_DATA},
      {"even modulus", szOID_RSA_RSA, evenModulus, 0, NTE_BAD_PUBLIC_KEY},
      {"exponent over 32 bits", szOID_RSA_RSA, hugeExponent, 0, NTE_BAD_PUBLIC_KEY},
  };
  for (auto& c : cases) {
    std::unique_ptr<BYTE[]> exact(new BYTE[c.der.size() + 1]);
    if (!c.der.empty()) std::memcpy(exact.get(), c.der.data(), c.der.size());
    std::string oid = c.oid;
    CERT_PUBLIC_KEY_INFO info{};
    // pszObjId points to writable characters, hence the local string, which must live until the
    // import returns.
    info.Algorithm.pszObjId = oid.data();
    info.PublicKey = {static_cast<DWORD>(c.der.size()), exact.get(), c.unused};
    HCRYPTKEY k = 0;
    BOOL ok = CryptImportPublicKeyInfo(prov_, X509_ASN_ENCODING, &info, &k);
    // An error of 0 marks the row that must succeed. It proves the base record is good, so the
    // other rows fail because of their one change.
    EXPECT_EQ(ok != FALSE, c.error == 0) << c.what;
    if (ok) {
      DWORD bits = 0, len = 4;
      EXPECT_TRUE(CryptGetKeyParam(k, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
      EXPECT_EQ(bits, 512u);
      CryptDestroyKey(k);
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
}

}  // namespace
