/*
 * Checks the hash algorithm table against OpenSSL and against a fixed list of OIDs. The first test
 * walks the rows and derives each expected size, OID and DigestInfo prefix from the row's own
 * digest. The second goes the other way, from an OID or algorithm id to a row, including inputs
 * that must find nothing.
 */
#include "qv/hash_algorithms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

// The last argument of 1 asks for the dotted number even when OpenSSL knows a name for the OID. An
// unknown nid gives an empty string.
std::string oidText(int nid) {
  char text[80];
  const int n = OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Each row agrees with OpenSSL about its digest: size, OIDs, and the
// DigestInfo OpenSSL writes in front of a hash value.
TEST(HashAlgorithms, RowsAgreeWithOpenSsl) {
  ASSERT_EQ(qv::hashAlgorithms().size(), 5u);
  for (const qv::HashAlgorithm& h : qv::hashAlgorithms()) {
    SCOPED_TRACE(h.name);
    const EVP_MD* md = h.digest();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(h.bits, static_cast<DWORD>(EVP_MD_get_size(md) * 8));
    const int nid = EVP_MD_get_type(md);
    EXPECT_EQ(h.oid, oidText(nid));
    int signatureNid = 0;
    // Finds the signature algorithm that pairs this digest with RSA, such as
    // sha256WithRSAEncryption for SHA-256.
    ASSERT_EQ(OBJ_find_sigid_by_algs(&signatureNid, nid, NID_rsaEncryption), 1);
    EXPECT_EQ(h.rsaOid, oidText(signatureNid));

    X509_SIG* info = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // Both pointers lead into info, so X509_SIG_free releases them too.
    X509_SIG_getm(info, &algorithm, &digest);
    // The parameters are an explicit ASN.1 NULL, which takes two bytes in the encoding, so the
    // prefix must contain it.
    ASSERT_EQ(X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr), 1);
    // The filler bytes don't matter, but their count does, because the prefix encodes the lengths.
    const std::vector<unsigned char> value(static_cast<size_t>(EVP_MD_get_size(md)), 0xAB);
    ASSERT_EQ(ASN1_OCTET_STRING_set(digest, value.data(), static_cast<int>(value.size())), 1);
    unsigned char* der = nullptr;
    const int len = i2d_X509_SIG(info, &der);
    X509_SIG_free(info);
    ASSERT_GT(len, 0);
    std::vector<unsigned char> expected(der, der + len);
    OPENSSL_free(der);
    std::vector<unsigned char> ours(h.digestInfo.begin(), h.digestInfo.end());
    ours.insert(ours.end(), value.begin(), value.end());
    EXPECT_EQ(ours, expected);
  }
}

TEST(HashAlgorithms, LookUpByIdAndByEachOid) {
  const struct {
    const char* oid;
    ALG_ID id;
  } cases[] = {
      {"1.3.14.3.2.26", CALG_SHA1},
      {"1.2.840.113549.1.1.5", CALG_SHA1},
      {"1.3.14.3.2.29", CALG_SHA1},
      {"1.2.840.113549.2.5", CALG_MD5},
      {"1.2.840.113549.1.1.4", CALG_MD5},
      {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
      {"1.2.840.113549.1.1.11", CALG_SHA_256},
      {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
      {"1.2.840.113549.1.1.1", 0},
      {"2.16.840.1.101.3.4.2.4", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const qv::HashAlgorithm* h = qv::hashAlgorithmByOid(c.oid);
    // A missing row counts as id 0, which is how the last cases expect no match.
    EXPECT_EQ(h ? h->id : 0, c.id) << c.oid;
  }
  EXPECT_EQ(qv::hashAlgorithm(CALG_SHA_384)->id, static_cast<ALG_ID>(CALG_SHA_384));
  EXPECT_EQ(qv::hashAlgorithm(CALG_RSA_SIGN), nullptr);
}

}  // namespace
