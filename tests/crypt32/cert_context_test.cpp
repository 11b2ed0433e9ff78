/*
 * Checks certificate contexts and the encoding of certificate data against OpenSSL's reading of
 * the same bytes. Fixture certificates come in as DER through pemDer, are parsed by both sides and
 * compared field by field, with small helpers that bring names, blobs and times to a common form.
 * Further tests write validity times and look for the exact bytes, follow the reference count of a
 * context, and feed in malformed encodings. Pointers in a CERT_INFO lead into its context, so a
 * context is freed only after the last use of its data.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// Given a null output pointer, i2d_X509_NAME allocates the buffer itself, so it is copied and then
// released with OPENSSL_free.
Bytes nameDer(const X509_NAME* n) {
  unsigned char* p = nullptr;
  int len = i2d_X509_NAME(n, &p);
  Bytes b(p, p + len);
  OPENSSL_free(p);
  return b;
}

Bytes blobBytes(const CRYPT_INTEGER_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// The two 32-bit halves joined into one count of 100-nanosecond steps since 1601, so that times
// compare as plain numbers.
unsigned long long ticks(const FILETIME& f) {
  return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// FILETIME of an ASN1_TIME, through OpenSSL's own reading of it.
unsigned long long opensslTicks(const ASN1_TIME* t) {
  // The broken-down time is UTC, hence timegm and not mktime. Adding 11644473600 seconds moves the
  // start from 1970 to 1601, and the factor turns seconds into 100-nanosecond steps: 1970-01-01
  // gives 116444736000000000.
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return (static_cast<unsigned long long>(timegm(&tm)) + 11644473600ull) * 10000000ull;
}

class FixtureCert : public ::testing::TestWithParam<const char*> {};

// Every field of CERT_INFO as OpenSSL reads the same certificate.
TEST_P(FixtureCert, InfoMatchesOpenSsl) {
  const Bytes der = pemDer(GetParam());
  ASSERT_FALSE(der.empty());
  X509* x = x509Of(der);
  ASSERT_NE(x, nullptr);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
  const CERT_INFO* info = c->pCertInfo;
  // Both sides count versions from zero, so a version 3 certificate gives 2.
  EXPECT_EQ(info->dwVersion, static_cast<DWORD>(X509_get_version(x)));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // CERT_INFO holds the serial number with its lowest byte first, so OpenSSL's number is written
  // in that order too. A DER serial 00 9A 01 is then 01 9A 00 in the blob, and dropping the zero
  // at the end leaves 01 9A, the bare magnitude that OpenSSL gives.
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  Bytes le(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2lebinpad(bn, le.data(), static_cast<int>(le.size()));
  BN_free(bn);
  Bytes got = blobBytes(info->SerialNumber);
  while (got.size() > le.size() && got.back() == 0) got.pop_back();  // a sign byte
  EXPECT_EQ(got, le);

  EXPECT_EQ(blobBytes(info->Issuer), nameDer(X509_get_issuer_name(x)));
  EXPECT_EQ(blobBytes(info->Subject), nameDer(X509_get_subject_name(x)));
  EXPECT_EQ(ticks(info->NotBefore), opensslTicks(X509_get0_notBefore(x)));
  EXPECT_EQ(ticks(info->NotAfter), opensslTicks(X509_get0_notAfter(x)));

  char oid[128];
  // The final 1 asks for the dotted number even where OpenSSL knows a name, since pszObjId holds
  // dotted text.
  OBJ_obj2txt(oid, sizeof oid, X509_get0_tbs_sigalg(x)->algorithm, 1);
  EXPECT_STREQ(info->SignatureAlgorithm.pszObjId, oid);
  EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
  // keyBits will point into the certificate x and is not owned here, so x must outlive the
  // comparison.
  const unsigned char* keyBits = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(nullptr, &keyBits, &keyLen, nullptr, X509_get_X509_PUBKEY(x));
  EXPECT_EQ(Bytes(info->SubjectPublicKeyInfo.PublicKey.pbData,
                  info->SubjectPublicKeyInfo.PublicKey.pbData + info->SubjectPublicKeyInfo.PublicKey.cbData),
            Bytes(keyBits, keyBits + keyLen));

  // An ASSERT, because the loop indexes rgExtension by OpenSSL's count and would run past a
  // shorter array.
  ASSERT_EQ(info->cExtension, static_cast<DWORD>(X509_get_ext_count(x)));
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
    EXPECT_STREQ(info->rgExtension[i].pszObjId, oid);
    EXPECT_EQ(info->rgExtension[i].fCritical != 0, X509_EXTENSION_get_critical(e) != 0);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    EXPECT_EQ(blobBytes(info->rgExtension[i].Value),
              Bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v)));
  }
  X509_free(x);
  EXPECT_TRUE(CertFreeCertificateContext(c));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureCert, ::testing::ValuesIn(kGoldenCerts));

// struct tm counts years from 1900 and months from 0. For dates before 1970 timegm is negative,
// but the unsigned sum wraps back to the right value: 1601-01-01 gives -11644473600 and so 0
// ticks.
FILETIME filetimeOf(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const unsigned long long t = (static_cast<unsigned long long>(timegm(&tm)) + 11644473600ull) * 10000000ull;
  return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Validity times are written as UTCTime from 1950 through 2049 and as
// GeneralizedTime otherwise, and read back to the same FILETIME.
TEST(CertContext, ValidityTimesWriteAndReadBack) {
  // The rows sit on both sides of each change of form, 1949/1950 and 2049/2050, with the earliest
  // and latest times and a leap day besides.
  const struct {
    FILETIME time;
    BYTE tag;
    std::string text;
  } cases[] = {
      {filetimeOf(1601, 1, 1, 0, 0, 0), 0x18, "16010101000000Z"},
      {filetimeOf(1949, 12, 31, 23, 59, 59), 0x18, "19491231235959Z"},
      {filetimeOf(1950, 1, 1, 0, 0, 0), 0x17, "500101000000Z"},
      {filetimeOf(2024, 2, 29, 12, 34, 56), 0x17, "240229123456Z"},
      {filetimeOf(2049, 12, 31, 23, 59, 59), 0x17, "491231235959Z"},
      {filetimeOf(2050, 1, 1, 0, 0, 0), 0x18, "20500101000000Z"},
      {filetimeOf(9999, 12, 31, 23, 59, 59), 0x18, "99991231235959Z"},
  };
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  for (const auto& k : cases) {
    // A shallow copy: apart from the times it still points into c, which is why c is freed only at
    // the end.
    CERT_INFO info = *c->pCertInfo;
    info.NotBefore = info.NotAfter = k.time;
    DWORD n = 0;
    // The first call, with no buffer, only asks for the size; the second fills it.
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info, nullptr, &n)) << k.text;
    Bytes tbs(n);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info, tbs.data(), &n));
    Bytes time = {k.tag, static_cast<BYTE>(k.text.size())};
    time.insert(time.end(), k.text.begin(), k.text.end());
    // One length byte is enough, as the content stays below 128: two UTCTimes take 2 * (2 + 13) =
    // 30 bytes, two GeneralizedTimes 2 * (2 + 15) = 34.
    Bytes validity = {0x30, static_cast<BYTE>(2 * time.size())};
    validity.insert(validity.end(), time.begin(), time.end());
    validity.insert(validity.end(), time.begin(), time.end());
    EXPECT_NE(std::search(tbs.begin(), tbs.end(), validity.begin(), validity.end()), tbs.end()) << k.text;

    DWORD size = 0;
    // The flag says that the input is the bare to-be-signed part, without the signature around it
    // that the decoder otherwise expects.
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, tbs.data(), n,
                                  CRYPT_DECODE_TO_BE_SIGNED_FLAG, nullptr, &size));
    // The result is a structure with pointers in it, so the room is made of pointer-sized elements
    // to be aligned for them; the + 1 covers a size that doesn't divide evenly.
    std::vector<void*> room(size / sizeof(void*) + 1);
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, tbs.data(), n,
                                  CRYPT_DECODE_TO_BE_SIGNED_FLAG, room.data(), &size));
    const auto* back = reinterpret_cast<const CERT_INFO*>(room.data());
    EXPECT_EQ(ticks(back->NotBefore), ticks(k.time)) << k.text;
    EXPECT_EQ(ticks(back->NotAfter), ticks(k.time)) << k.text;
  }
  // After the year 9999 no time can be written.
  CERT_INFO info = *c->pCertInfo;
  info.NotAfter = filetimeOf(10000, 1, 1, 0, 0, 0);
  DWORD n = 0;
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info, nullptr, &n));
  // The largest possible tick count, far beyond the year 9999, must be refused as well.
  info.NotAfter = {0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &info, nullptr, &n));
  CertFreeCertificateContext(c);
}

TEST(CertContext, DuplicateSharesTheContextUntilTheLastFree) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  // The duplicate is the same pointer with one more reference, so each of the two needs its own
  // free.
  PCCERT_CONTEXT d = CertDuplicateCertificateContext(c);
  EXPECT_EQ(d, c);
  EXPECT_TRUE(CertFreeCertificateContext(c));
  // Still usable through the second reference.
  EXPECT_EQ(d->cbCertEncoded, der.size());
  EXPECT_TRUE(CertFreeCertificateContext(d));
  // Freeing a null context counts as success.
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST(CertContext, BadInputGivesNoContext) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The outer length now promises one byte more than there is.
  Bytes truncated(der.begin(), der.end() - 1);
  Bytes badTbs = der;
  // The outer header takes four bytes, 30 82 and two of length, so the inner element starts at
  // offset 4. The assertion below confirms that form.
  badTbs[4] = 0x31;  // the TBSCertificate's SEQUENCE tag
  // The same length in three length bytes instead of two: BER, not DER.
  ASSERT_EQ(der[1], 0x82);
  // For example 30 82 05 12 becomes 30 83 00 05 12: the value is the same, but a leading zero
  // makes the length longer than needed.
  Bytes longLength{0x30, 0x83, 0x00};
  longLength.insert(longLength.end(), der.begin() + 2, der.end());
  const Case cases[] = {
      {"empty", {}},
      {"random", {0x12, 0x34, 0x56, 0x78, 0x9a}},
      {"truncated", truncated},
      {"wrong inner tag", badTbs},
      {"bare sequence", {0x30, 0x00}},
      {"a length not in its shortest form", longLength},
  };
  for (const Case& k : cases) {
    // Reset for each case, so that every failure has to set an error of its own.
    SetLastError(0);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, k.bytes.empty() ? nullptr : k.bytes.data(),
                                                    static_cast<DWORD>(k.bytes.size()));
    EXPECT_EQ(c, nullptr) << k.what;
    EXPECT_NE(GetLastError(), 0u) << k.what;
  }
  // Bytes after the certificate are not part of it.
  Bytes trailing = der;
  trailing.insert(trailing.end(), {0, 0, 0});
  PCCERT_CONTEXT c =
      CertCreateCertificateContext(X509_ASN_ENCODING, trailing.data(), static_cast<DWORD>(trailing.size()));
  ASSERT_NE(c, nullptr);
  // The size comes from the certificate's own length field, not from the size passed in, which is
  // three bytes more.
  EXPECT_EQ(c->cbCertEncoded, der.size());
  CertFreeCertificateContext(c);
}

}  // namespace
