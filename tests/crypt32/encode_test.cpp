/*
 * Checks CryptEncodeObject and CryptDecodeObject against two references: what OpenSSL parses from
 * the same DER, and fixed byte strings. Data often runs in a circle: DER goes through decode()
 * into a Decoded buffer, the fields are compared, and encode() must give the same DER back, which
 * works because DER has one encoding for each value. The EncodeFields tests start from the other
 * end, with structures filled in field by field and compared as hex. Certificate contexts and
 * OpenSSL objects are released explicitly, while a Decoded frees its buffer itself.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// A decoded record in a pointer-aligned buffer.
struct Decoded {
  // Pointer-sized slots give the alignment the decoded structures need. Strings and blobs inside a
  // record point into this same buffer, so they are valid only while the object lives and until it
  // is decoded into again.
  std::vector<void*> mem;
  DWORD size = 0;
  // Nothing checks the type: T must be the structure that belongs to the type passed to decode().
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(mem.data());
  }
};

// Runs the decoder twice, first for the size and then into the buffer of out. When the size query
// fails, it returns at once, so out keeps its old content and GetLastError still tells the
// decoder's reason.
bool decode(LPCSTR type, const Bytes& der, Decoded& out, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &n))
    return false;
  // The division rounds down, so one more slot is added. With 8-byte pointers, 17 bytes take 3
  // slots, or 24 bytes, and a size of zero would still give a buffer that is not null.
  out.mem.assign(n / sizeof(void*) + 1, nullptr);
  out.size = n;
  return CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), static_cast<DWORD>(der.size()), flags, out.mem.data(),
                           &n) != FALSE;
}

// Mirrors decode(): size query, then the real call. Refused input gives an empty result, so a test
// that expects a refusal calls CryptEncodeObject directly instead.
Bytes encode(LPCSTR type, const void* info) {
  DWORD n = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, type, info, nullptr, &n)) return {};
  Bytes b(n);
  EXPECT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, info, b.data(), &n));
  // The first call may report more than the second one writes; n now holds the true length.
  b.resize(n);
  return b;
}

// Copies the bytes, so the result does not depend on the certificate context that owns the
// extension.
Bytes valueOf(const CERT_EXTENSION& x) { return Bytes(x.Value.pbData, x.Value.pbData + x.Value.cbData); }

std::string oidText(const ASN1_OBJECT* o) {
  char text[128];
  // The last argument asks for the dotted number even where OpenSSL knows a name for the OID.
  // CryptoAPI holds OIDs in that form, so the two texts can be compared directly.
  OBJ_obj2txt(text, sizeof text, o, 1);
  return text;
}

// Works for integers and bit strings too, since OpenSSL keeps them in the same structure. The
// result is the content alone: no tag or length, and for a bit string no count of unused bits.
Bytes bytesOf(const ASN1_STRING* s) {
  const BYTE* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

// The bytes of any of CryptoAPI's blobs.
template <typename Blob>
Bytes blobBytes(const Blob& b) {
  // An empty blob gives an empty vector even if its pointer is null, which lets absent optional
  // fields be compared with Bytes{}.
  return Bytes(b.pbData, b.pbData + b.cbData);
}

std::u16string wide(const ASN1_STRING* s) {
  std::u16string w;
  // Widening byte by byte is right only for IA5 text, where each byte is one character below 0x80.
  // The mail, DNS and URL names passed in here are of that kind.
  for (BYTE c : bytesOf(s)) w += static_cast<char16_t>(c);
  return w;
}

// Little-endian, as CryptoAPI holds integers.
Bytes leBytes(const ASN1_INTEGER* v) {
  // OpenSSL keeps the magnitude with the highest byte first and without DER's leading sign byte,
  // so reversing it gives the CryptoAPI order: 12 34 becomes 34 12.
  Bytes b = bytesOf(v);
  return Bytes(b.rbegin(), b.rend());
}

long longOf(const ASN1_INTEGER* v) { return ASN1_INTEGER_get(v); }

// Compares one decoded name with OpenSSL's. The kind is asserted before anything else because it
// decides which member of the CryptoAPI union may be read. A failed assertion leaves this function
// only, and the calling test goes on.
void expectSameName(const CERT_ALT_NAME_ENTRY& e, const GENERAL_NAME* g) {
  switch (g->type) {
    case GEN_OTHERNAME: {
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME));
      EXPECT_EQ(e.pOtherName->pszObjId, oidText(g->d.otherName->type_id));
      unsigned char* der = nullptr;
      // With a null output pointer OpenSSL allocates the buffer, which must go back through
      // OPENSSL_free. The value is compared as a whole element, tag and length included, because
      // that is how CryptoAPI keeps it.
      const int n = i2d_ASN1_TYPE(g->d.otherName->value, &der);
      EXPECT_EQ(blobBytes(e.pOtherName->Value), Bytes(der, der + n));
      OPENSSL_free(der);
      break;
    }
    case GEN_EMAIL:
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_RFC822_NAME));
      EXPECT_EQ(std::u16string(e.pwszRfc822Name), wide(g->d.rfc822Name));
      break;
    case GEN_DNS:
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DNS_NAME));
      EXPECT_EQ(std::u16string(e.pwszDNSName), wide(g->d.dNSName));
      break;
    case GEN_URI:
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
      EXPECT_EQ(std::u16string(e.pwszURL), wide(g->d.uniformResourceIdentifier));
      break;
    case GEN_DIRNAME: {
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DIRECTORY_NAME));
      unsigned char* der = nullptr;
      // A directory name is held as encoded DER, not as text, so OpenSSL's name is encoded again
      // for the comparison.
      const int n = i2d_X509_NAME(g->d.directoryName, &der);
      EXPECT_EQ(blobBytes(e.DirectoryName), Bytes(der, der + n));
      OPENSSL_free(der);
      break;
    }
    case GEN_IPADD:
      ASSERT_EQ(e.dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_IP_ADDRESS));
      EXPECT_EQ(blobBytes(e.IPAddress), bytesOf(g->d.iPAddress));
      break;
    // Kinds without a comparison, such as a registered id, fail the test instead of passing
    // unchecked.
    default:
      ADD_FAILURE() << "a general name of type " << g->type;
  }
}

void expectSameNames(const CERT_ALT_NAME_INFO& info, const GENERAL_NAMES* names) {
  // The counts must agree before the loop indexes both lists. For a null list OpenSSL reports -1,
  // which becomes 0xFFFFFFFF here, so a failed parse ends at this line.
  ASSERT_EQ(info.cAltEntry, static_cast<DWORD>(sk_GENERAL_NAME_num(names)));
  for (DWORD i = 0; i < info.cAltEntry; ++i) expectSameName(info.rgAltEntry[i], sk_GENERAL_NAME_value(names, i));
}

// The decoded record of an extension holds what OpenSSL reads from the same
// bytes; false for an extension this does not know.
bool expectFieldsAsOpenSsl(const CERT_EXTENSION& x, const void* decoded) {
  const Bytes der = valueOf(x);
  // The d2i functions move this pointer past what they read, so it is kept apart from der, which
  // must outlive the parse.
  const unsigned char* p = der.data();
  const long n = static_cast<long>(der.size());
  const std::string oid = x.pszObjId;
  if (oid == szOID_KEY_USAGE) {
    ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, n);
    EXPECT_EQ(blobBytes(*static_cast<const CRYPT_BIT_BLOB*>(decoded)), bytesOf(bits));
    ASN1_BIT_STRING_free(bits);
  } else if (oid == szOID_SUBJECT_KEY_IDENTIFIER) {
    ASN1_OCTET_STRING* id = d2i_ASN1_OCTET_STRING(nullptr, &p, n);
    EXPECT_EQ(blobBytes(*static_cast<const CRYPT_DATA_BLOB*>(decoded)), bytesOf(id));
    ASN1_OCTET_STRING_free(id);
  } else if (oid == szOID_AUTHORITY_KEY_IDENTIFIER2) {
    const auto& info = *static_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(decoded);
    AUTHORITY_KEYID* aki = d2i_AUTHORITY_KEYID(nullptr, &p, n);
    EXPECT_EQ(blobBytes(info.KeyId), aki->keyid ? bytesOf(aki->keyid) : Bytes{});
    if (aki->issuer) expectSameNames(info.AuthorityCertIssuer, aki->issuer);
    // Checks both directions: a list that OpenSSL does not see must be empty here, and one it does
    // see must not be.
    EXPECT_EQ(info.AuthorityCertIssuer.cAltEntry == 0, aki->issuer == nullptr);
    EXPECT_EQ(blobBytes(info.AuthorityCertSerialNumber), aki->serial ? leBytes(aki->serial) : Bytes{});
    AUTHORITY_KEYID_free(aki);
  } else if (oid == szOID_BASIC_CONSTRAINTS2) {
    const auto& info = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(decoded);
    BASIC_CONSTRAINTS* bc = d2i_BASIC_CONSTRAINTS(nullptr, &p, n);
    // Both sides are reduced to true or false first, since OpenSSL may keep TRUE as 0xFF while a
    // BOOL usually holds 1.
    EXPECT_EQ(info.fCA != FALSE, bc->ca != 0);
    // The flag separates a missing path length from a path length of 0. OpenSSL expresses the same
    // difference with a null pointer.
    EXPECT_EQ(info.fPathLenConstraint != FALSE, bc->pathlen != nullptr);
    if (bc->pathlen) {
      EXPECT_EQ(static_cast<long>(info.dwPathLenConstraint), longOf(bc->pathlen));
    }
    BASIC_CONSTRAINTS_free(bc);
  } else if (oid == szOID_ENHANCED_KEY_USAGE) {
    const auto& info = *static_cast<const CERT_ENHKEY_USAGE*>(decoded);
    EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, n);
    EXPECT_EQ(info.cUsageIdentifier, static_cast<DWORD>(sk_ASN1_OBJECT_num(eku)));
    // EXPECT_EQ does not stop on a mismatch, so the loop is bounded by both counts and stays
    // inside the shorter list. The loops over policies, distribution points, access descriptions
    // and mappings do the same.
    for (DWORD i = 0; i < info.cUsageIdentifier && i < static_cast<DWORD>(sk_ASN1_OBJECT_num(eku)); ++i)
      EXPECT_EQ(info.rgpszUsageIdentifier[i], oidText(sk_ASN1_OBJECT_value(eku, i)));
    EXTENDED_KEY_USAGE_free(eku);
  } else if (oid == szOID_CERT_POLICIES) {
    const auto& info = *static_cast<const CERT_POLICIES_INFO*>(decoded);
    CERTIFICATEPOLICIES* pols = d2i_CERTIFICATEPOLICIES(nullptr, &p, n);
    EXPECT_EQ(info.cPolicyInfo, static_cast<DWORD>(sk_POLICYINFO_num(pols)));
    for (DWORD i = 0; i < info.cPolicyInfo && i < static_cast<DWORD>(sk_POLICYINFO_num(pols)); ++i) {
      const POLICYINFO* pi = sk_POLICYINFO_value(pols, i);
      EXPECT_EQ(info.rgPolicyInfo[i].pszPolicyIdentifier, oidText(pi->policyid));
      // OpenSSL leaves the qualifier list null when there are none, which has to count as 0 and
      // not as -1. Only the number is compared; the content of the qualifiers is covered by the
      // re-encoding in the round trip test.
      EXPECT_EQ(info.rgPolicyInfo[i].cPolicyQualifier,
                static_cast<DWORD>(pi->qualifiers ? sk_POLICYQUALINFO_num(pi->qualifiers) : 0));
    }
    CERTIFICATEPOLICIES_free(pols);
  } else if (oid == szOID_CRL_DIST_POINTS) {
    const auto& info = *static_cast<const CRL_DIST_POINTS_INFO*>(decoded);
    CRL_DIST_POINTS* points = d2i_CRL_DIST_POINTS(nullptr, &p, n);
    EXPECT_EQ(info.cDistPoint, static_cast<DWORD>(sk_DIST_POINT_num(points)));
    for (DWORD i = 0; i < info.cDistPoint && i < static_cast<DWORD>(sk_DIST_POINT_num(points)); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
      const CRL_DIST_POINT& ours = info.rgDistPoint[i];
      // Type 0 is a full name, a list of general names. A point with a relative name, or without
      // any name, skips this comparison and has only its issuer checked.
      if (dp->distpoint && dp->distpoint->type == 0) {
        EXPECT_EQ(ours.DistPointName.dwDistPointNameChoice, static_cast<DWORD>(CRL_DIST_POINT_FULL_NAME));
        expectSameNames(ours.DistPointName.FullName, dp->distpoint->name.fullname);
      }
      EXPECT_EQ(ours.CRLIssuer.cAltEntry == 0, dp->CRLissuer == nullptr);
      if (dp->CRLissuer) expectSameNames(ours.CRLIssuer, dp->CRLissuer);
    }
    CRL_DIST_POINTS_free(points);
  } else if (oid == szOID_SUBJECT_ALT_NAME2 || oid == szOID_ISSUER_ALT_NAME2) {
    GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, n);
    expectSameNames(*static_cast<const CERT_ALT_NAME_INFO*>(decoded), names);
    GENERAL_NAMES_free(names);
  } else if (oid == szOID_AUTHORITY_INFO_ACCESS || oid == szOID_SUBJECT_INFO_ACCESS) {
    const auto& info = *static_cast<const CERT_AUTHORITY_INFO_ACCESS*>(decoded);
    AUTHORITY_INFO_ACCESS* aia = d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, n);
    EXPECT_EQ(info.cAccDescr, static_cast<DWORD>(sk_ACCESS_DESCRIPTION_num(aia)));
    for (DWORD i = 0; i < info.cAccDescr && i < static_cast<DWORD>(sk_ACCESS_DESCRIPTION_num(aia)); ++i) {
      const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      EXPECT_EQ(info.rgAccDescr[i].pszAccessMethod, oidText(ad->method));
      expectSameName(info.rgAccDescr[i].AccessLocation, ad->location);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  } else if (oid == szOID_POLICY_MAPPINGS) {
    const auto& info = *static_cast<const CERT_POLICY_MAPPINGS_INFO*>(decoded);
    // OpenSSL offers no d2i function of its own for this type, so the parse goes through the
    // generic item template. The result must be freed through the same template.
    auto* maps = reinterpret_cast<POLICY_MAPPINGS*>(ASN1_item_d2i(nullptr, &p, n, ASN1_ITEM_rptr(POLICY_MAPPINGS)));
    EXPECT_EQ(info.cPolicyMapping, static_cast<DWORD>(sk_POLICY_MAPPING_num(maps)));
    for (DWORD i = 0; i < info.cPolicyMapping && i < static_cast<DWORD>(sk_POLICY_MAPPING_num(maps)); ++i) {
      EXPECT_EQ(info.rgPolicyMapping[i].pszIssuerDomainPolicy,
                oidText(sk_POLICY_MAPPING_value(maps, i)->issuerDomainPolicy));
      EXPECT_EQ(info.rgPolicyMapping[i].pszSubjectDomainPolicy,
                oidText(sk_POLICY_MAPPING_value(maps, i)->subjectDomainPolicy));
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(maps), ASN1_ITEM_rptr(POLICY_MAPPINGS));
  } else if (oid == szOID_POLICY_CONSTRAINTS) {
    const auto& info = *static_cast<const CERT_POLICY_CONSTRAINTS_INFO*>(decoded);
    auto* pc = reinterpret_cast<POLICY_CONSTRAINTS*>(ASN1_item_d2i(nullptr, &p, n, ASN1_ITEM_rptr(POLICY_CONSTRAINTS)));
    // Both numbers are optional and 0 is a legal value, so presence is compared first, and the
    // number only where OpenSSL found one.
    EXPECT_EQ(info.fRequireExplicitPolicy != FALSE, pc->requireExplicitPolicy != nullptr);
    if (pc->requireExplicitPolicy) {
      EXPECT_EQ(static_cast<long>(info.dwRequireExplicitPolicySkipCerts), longOf(pc->requireExplicitPolicy));
    }
    EXPECT_EQ(info.fInhibitPolicyMapping != FALSE, pc->inhibitPolicyMapping != nullptr);
    if (pc->inhibitPolicyMapping) {
      EXPECT_EQ(static_cast<long>(info.dwInhibitPolicyMappingSkipCerts), longOf(pc->inhibitPolicyMapping));
    }
    POLICY_CONSTRAINTS_free(pc);
  } else {
    return false;
  }
  return true;
}

// Every extension of every fixture decodes by its OID into the fields
// OpenSSL reads from it and encodes back to the same bytes; cut short, it is
// refused.
TEST(Encode, FixtureExtensionsRoundTrip) {
  int decoded = 0;
  for (const char* f : kGoldenCerts) {
    const Bytes der = pemDer(f);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(c, nullptr) << f;
    for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i) {
      const CERT_EXTENSION& x = c->pCertInfo->rgExtension[i];
      const Bytes value = valueOf(x);
      Decoded d;
      if (!decode(x.pszObjId, value, d)) {
        // Only the PIV NACI indicator has no structure of its own here.
        EXPECT_STREQ(x.pszObjId, "2.16.840.1.101.3.6.9.1") << f;
        continue;
      }
      ++decoded;
      {
        SCOPED_TRACE(std::string(f) + " " + x.pszObjId);
        // The return value says only whether a comparison exists for this OID. Differences in
        // fields are recorded inside the call, under the trace that names the fixture and the
        // extension.
        EXPECT_TRUE(expectFieldsAsOpenSsl(x, d.mem.data())) << "no comparison for this extension";
      }
      EXPECT_EQ(encode(x.pszObjId, d.mem.data()), value) << f << " " << x.pszObjId;
      // Removes 1, 8, 15 and so on bytes from the end, always leaving at least one. A value of 20
      // bytes is tried at 19, 12 and 5 bytes. The outer length then promises more than is there.
      for (size_t cut = 1; cut < value.size(); cut += 7) {
        Bytes shorter(value.begin(), value.end() - static_cast<std::ptrdiff_t>(cut));
        Decoded bad;
        EXPECT_FALSE(decode(x.pszObjId, shorter, bad)) << f << " " << x.pszObjId << " cut " << cut;
      }
    }
    CertFreeCertificateContext(c);
  }
  // Without a lower bound the test would pass on an empty fixture list, having compared nothing.
  EXPECT_GT(decoded, 40);
}

TEST(Encode, SizeQueryShortBufferAndAllocation) {
  const Bytes value = {0x04, 0x03, 1, 2, 3};
  DWORD n = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, 0, nullptr, &n));
  std::vector<void*> mem(n / sizeof(void*) + 1);
  // One byte less than needed must fail with ERROR_MORE_DATA and put the full size back into the
  // length, so that a caller can allocate again and retry.
  DWORD shortLen = n - 1;
  // Clearing the error first keeps a code left by an earlier call from satisfying the check below.
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, 0, mem.data(), &shortLen));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(shortLen, n);
  CRYPT_DATA_BLOB* blob = nullptr;
  DWORD len = 0;
  // With the allocation flag the output argument is the address of a pointer, not a buffer. The
  // decoder allocates the record and the caller frees it with LocalFree, in a single call without
  // a size query.
  ASSERT_TRUE(
      CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, value.data(), 5, CRYPT_DECODE_ALLOC_FLAG, &blob, &len));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(Bytes(blob->pbData, blob->pbData + blob->cbData), (Bytes{1, 2, 3}));
  LocalFree(blob);
  // Unknown structure types are not found.
  SetLastError(0);
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, "1.2.3.4", value.data(), 5, 0, nullptr, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Encode, PivAlternativeNameCarriesTheFascn) {
  const Bytes der = pemDer("piv-golden/dig-sig.crt");
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  // Points into the certificate context, so the context must stay alive until the value has been
  // copied and decoded.
  const CERT_EXTENSION* san = nullptr;
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (std::strcmp(c->pCertInfo->rgExtension[i].pszObjId, szOID_SUBJECT_ALT_NAME2) == 0)
      san = &c->pCertInfo->rgExtension[i];
  ASSERT_NE(san, nullptr);
  Decoded d;
  ASSERT_TRUE(decode(szOID_SUBJECT_ALT_NAME2, valueOf(*san), d));
  auto* info = d.as<CERT_ALT_NAME_INFO>();
  ASSERT_EQ(info->cAltEntry, 3u);
  ASSERT_EQ(info->rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_OTHER_NAME));
  EXPECT_STREQ(info->rgAltEntry[0].pOtherName->pszObjId, "2.16.840.1.101.3.6.6");
  const CRYPT_OBJID_BLOB& v = info->rgAltEntry[0].pOtherName->Value;
  ASSERT_EQ(v.cbData, 27u);  // OCTET STRING of the 25-byte FASC-N
  // The blob keeps the complete element: byte 0 is the tag, byte 1 the length (25), and byte 2 the
  // first content byte.
  EXPECT_EQ(v.pbData[0], 0x04);
  EXPECT_EQ(v.pbData[2], 0xD1);
  EXPECT_EQ(info->rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_URL));
  EXPECT_EQ(std::u16string(info->rgAltEntry[1].pwszURL), u"urn:uuid:4f12712f-8916-4792-a797-5e1b30ef671d");
  EXPECT_EQ(info->rgAltEntry[2].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_RFC822_NAME));
  CertFreeCertificateContext(c);
}

TEST(Encode, KeyAttributesAndAccessAndPolicy) {
  BYTE keyId[] = {0x00, 0x12, 0x34, 0x56};
  BYTE usage = 0x8C;
  // The validity pointer stays null, so no period is written and the sequence holds just two
  // elements: 6 bytes for the key id, whose leading zero is kept, and 4 for the usage, 0x0A in
  // all.
  CERT_KEY_ATTRIBUTES_INFO ka{};
  ka.KeyId = {4, keyId};
  // This bit string is written as given. Although 0x8C ends in two zero bits, the count of unused
  // bits stays 0, unlike the named bit list below.
  ka.IntendedKeyUsage = {1, &usage, 0};
  EXPECT_EQ(encode(szOID_KEY_ATTRIBUTES, &ka),
            (Bytes{0x30, 0x0A, 0x04, 0x04, 0x00, 0x12, 0x34, 0x56, 0x03, 0x02, 0x00, 0x8C}));
  // Key usage as a named bit list: trailing zero bits dropped.
  BYTE ku[] = {0x86, 0x00};
  CRYPT_BIT_BLOB kub{2, ku, 0};
  // The zero byte goes entirely, and 0x86 (1000 0110) ends in one zero bit, so one unused bit is
  // recorded.
  EXPECT_EQ(encode(X509_KEY_USAGE, &kub), (Bytes{0x03, 0x02, 0x01, 0x86}));

  char16_t url1[] = u"http://ca.example.org/caCerts/RAZIVO1.cer";
  char16_t url2[] = u"ldap://ldap.example.org/cn%3dPROGRAM%20CA";
  char method[] = szOID_PKIX_CA_ISSUERS;
  CERT_ACCESS_DESCRIPTION ad[2] = {};
  ad[0].pszAccessMethod = method;
  ad[0].AccessLocation.dwAltNameChoice = CERT_ALT_NAME_URL;
  ad[0].AccessLocation.pwszURL = url1;
  // Copies the method and the kind of name, so only the URL has to be replaced. Both entries then
  // share the same method string.
  ad[1] = ad[0];
  ad[1].AccessLocation.pwszURL = url2;
  CERT_AUTHORITY_INFO_ACCESS aia{2, ad};
  const Bytes aiaDer = encode(szOID_AUTHORITY_INFO_ACCESS, &aia);
  ASSERT_FALSE(aiaDer.empty());
  // A separate pointer again, because the parse moves it. The parse shows that another
  // implementation accepts the encoded bytes and finds both entries.
  const unsigned char* p = aiaDer.data();
  AUTHORITY_INFO_ACCESS* parsed = d2i_AUTHORITY_INFO_ACCESS(nullptr, &p, static_cast<long>(aiaDer.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(sk_ACCESS_DESCRIPTION_num(parsed), 2);
  AUTHORITY_INFO_ACCESS_free(parsed);
  // A location that is not IA5 text is refused.
  char16_t bad[] = u"http://caf\u00e9";
  // The info structure still points at this array, so changing the entry changes what the next
  // call encodes. U+00E9 is above 0x7F, and the refusal comes already at the size query.
  ad[1].AccessLocation.pwszURL = bad;
  DWORD n = 0;
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_AUTHORITY_INFO_ACCESS, &aia, nullptr, &n));

  char policy[] = "2.16.840.1.101.3.2.1.48.9";
  CERT_POLICY_INFO pi{policy, 0, nullptr};
  CERT_POLICIES_INFO pols{1, &pi};
  const Bytes polDer = encode(szOID_CERT_POLICIES, &pols);
  Decoded d;
  ASSERT_TRUE(decode(szOID_CERT_POLICIES, polDer, d));
  EXPECT_STREQ(d.as<CERT_POLICIES_INFO>()->rgPolicyInfo[0].pszPolicyIdentifier, policy);
  char notOid[] = "not.an.oid";
  // The same policy list is reused, now pointing at text that is no dotted number, which must be
  // refused and not encoded as something else.
  pi.pszPolicyIdentifier = notOid;
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_CERT_POLICIES, &pols, nullptr, &n));
}

// RSA_CSP_PUBLICKEYBLOB both ways, against OpenSSL's view of the key.
TEST(Encode, RsaPublicKeyBlob) {
  const Bytes der = pemDer("piv-golden/piv-auth.crt");
  X509* x = x509Of(der);
  // Borrowed from the certificate and therefore not freed. The two numbers fetched below are newly
  // allocated because their pointers start out null, and they are freed at the end.
  EVP_PKEY* k = X509_get0_pubkey(x);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  // The bit string in a certificate holds the RSA key as its own DER sequence of modulus and
  // exponent, which is the input this structure type expects.
  const CRYPT_BIT_BLOB& bits = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  Decoded d;
  ASSERT_TRUE(decode(RSA_CSP_PUBLICKEYBLOB, Bytes(bits.pbData, bits.pbData + bits.cbData), d));
  const BYTE* blob = d.as<BYTE>();
  EXPECT_EQ(blob[0], PUBLICKEYBLOB);
  RSAPUBKEY rsa;
  // The blob is an 8-byte header, a 12-byte RSAPUBKEY and then the modulus. Copying the middle
  // part out avoids reading a structure through a byte pointer.
  std::memcpy(&rsa, blob + 8, sizeof rsa);
  EXPECT_EQ(rsa.magic, 0x31415352u);
  EXPECT_EQ(rsa.bitlen, 2048u);
  EXPECT_EQ(rsa.pubexp, BN_get_word(e));
  // The modulus starts at 8 + 12 = 20 and takes 2048 / 8 = 256 bytes, lowest byte first, hence the
  // little-endian conversion.
  BIGNUM* m = BN_lebin2bn(blob + 20, 256, nullptr);
  EXPECT_EQ(BN_cmp(m, n), 0);
  // Only a pointer is passed, with no length, so the encoder has to take the size of the modulus
  // from the blob's own header.
  EXPECT_EQ(encode(RSA_CSP_PUBLICKEYBLOB, blob), Bytes(bits.pbData, bits.pbData + bits.cbData));
  BN_free(m);
  BN_free(n);
  BN_free(e);
  X509_free(x);
  CertFreeCertificateContext(c);
}

TEST(Encode, SignedCertificateAndToBeSigned) {
  const Bytes der = pemDer("piv-ca/root-ca.crt");
  Decoded signedCert, tbs;
  ASSERT_TRUE(decode(X509_CERT, der, signedCert));
  auto* s = signedCert.as<CERT_SIGNED_CONTENT_INFO>();
  EXPECT_STREQ(s->SignatureAlgorithm.pszObjId, szOID_RSA_SHA256RSA);
  // The decoded wrapper keeps the signed part as raw bytes next to the algorithm and the
  // signature, so encoding it must restore the whole certificate.
  EXPECT_EQ(encode(X509_CERT, s), der);
  // Without a flag this type accepts the complete signed certificate and decodes only its inner
  // part. The re-encoding is therefore compared with ToBeSigned and not with der.
  ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, der, tbs));
  const Bytes tbsDer(s->ToBeSigned.pbData, s->ToBeSigned.pbData + s->ToBeSigned.cbData);
  EXPECT_EQ(encode(X509_CERT_TO_BE_SIGNED, tbs.mem.data()), tbsDer);
  Decoded tbs2;
  // The flag says that the input is the bare inner part, with no signature wrapper around it.
  ASSERT_TRUE(decode(X509_CERT_TO_BE_SIGNED, tbsDer, tbs2, CRYPT_DECODE_TO_BE_SIGNED_FLAG));
  EXPECT_EQ(tbs2.as<CERT_INFO>()->dwVersion, static_cast<DWORD>(CERT_V3));
}

// Structures of the listing's table that no fixture carries: DER that
// decodes into the fields it holds and encodes back to itself.
std::u16string nameText(const CERT_NAME_VALUE& v) {
  // cbData counts bytes while the string wants 16-bit units, so 8 bytes give the 4 characters of
  // "User". The terminator is not part of the count.
  return std::u16string(reinterpret_cast<const char16_t*>(v.Value.pbData), v.Value.cbData / 2);
}

TEST(Encode, MoreExtensionStructuresRoundTrip) {
  struct Case {
    const char* type;
    Bytes der;
    // Checks the decoded fields of one case. A plain function pointer is enough since the lambdas
    // capture nothing. An assertion inside one ends only that lambda, and the re-encoding check
    // still runs.
    void (*fields)(Decoded&);
  };
  const Case cases[] = {
      {szOID_ENROLL_CERTTYPE_EXTENSION,
       {0x1E, 0x08, 0x00, 'U', 0x00, 's', 0x00, 'e', 0x00, 'r'},
       [](Decoded& d) {
         EXPECT_EQ(d.as<CERT_NAME_VALUE>()->dwValueType, static_cast<DWORD>(CERT_RDN_BMP_STRING));
         // DER stores BMP text with the high byte first (00 55 for U), so reading it as char16_t
         // on a little-endian machine shows that the decoder swapped the bytes.
         EXPECT_EQ(nameText(*d.as<CERT_NAME_VALUE>()), u"User");
       }},
      {szOID_ENROLL_CERTTYPE_EXTENSION,
       {0x0C, 0x02, 'o', 'k'},
       [](Decoded& d) {
         EXPECT_EQ(d.as<CERT_NAME_VALUE>()->dwValueType, static_cast<DWORD>(CERT_RDN_UTF8_STRING));
         EXPECT_EQ(nameText(*d.as<CERT_NAME_VALUE>()), u"ok");
       }},
      {szOID_CERTIFICATE_TEMPLATE,
       {0x30, 0x0A, 0x06, 0x02, 0x2A, 0x03, 0x02, 0x01, 0x64, 0x02, 0x01, 0x05},
       [](Decoded& d) {
         const auto* t = d.as<CERT_TEMPLATE_EXT>();
         EXPECT_STREQ(t->pszObjId, "1.2.3");
         EXPECT_EQ(t->dwMajorVersion, 100u);
         EXPECT_TRUE(t->fMinorVersion);
         EXPECT_EQ(t->dwMinorVersion, 5u);
       }},
      {szOID_CERTIFICATE_TEMPLATE,
       {0x30, 0x07, 0x06, 0x02, 0x2A, 0x03, 0x02, 0x01, 0x01},
       [](Decoded& d) {
         const auto* t = d.as<CERT_TEMPLATE_EXT>();
         EXPECT_STREQ(t->pszObjId, "1.2.3");
         EXPECT_EQ(t->dwMajorVersion, 1u);
         // The minor version is optional; the flag distinguishes an absent one from a version 0.
         EXPECT_FALSE(t->fMinorVersion);
       }},
      {szOID_RSA_SMIMECapabilities,
       {0x30, 0x0E, 0x30, 0x06, 0x06, 0x02, 0x2A, 0x03, 0x05, 0x00, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x04},
       [](Decoded& d) {
         const auto* caps = d.as<CRYPT_SMIME_CAPABILITIES>();
         ASSERT_EQ(caps->cCapability, 2u);
         EXPECT_STREQ(caps->rgCapability[0].pszObjId, "1.2.3");
         EXPECT_EQ(blobBytes(caps->rgCapability[0].Parameters), (Bytes{0x05, 0x00}));
         EXPECT_STREQ(caps->rgCapability[1].pszObjId, "1.2.4");
         // The second capability has no parameters at all. They must stay empty and not turn into
         // the NULL of the first one, or the re-encoding would grow by two bytes.
         EXPECT_EQ(caps->rgCapability[1].Parameters.cbData, 0u);
       }},
      {"2.16.840.1.113730.1.1",
       {0x03, 0x02, 0x07, 0x80},
       [](Decoded& d) {
         EXPECT_EQ(blobBytes(*d.as<CRYPT_BIT_BLOB>()), Bytes{0x80});
         // The first content byte, 07, is the count of unused bits and is split off from the data,
         // leaving one byte with a single meaningful bit.
         EXPECT_EQ(d.as<CRYPT_BIT_BLOB>()->cUnusedBits, 7u);
       }},
      {szOID_POLICY_CONSTRAINTS,
       {0x30, 0x03, 0x80, 0x01, 0x00},
       [](Decoded& d) {
         const auto* pc = d.as<CERT_POLICY_CONSTRAINTS_INFO>();
         EXPECT_TRUE(pc->fRequireExplicitPolicy);
         // A present value of 0 must keep its flag set, otherwise encoding would drop the element.
         EXPECT_EQ(pc->dwRequireExplicitPolicySkipCerts, 0u);
         EXPECT_FALSE(pc->fInhibitPolicyMapping);
       }},
      {szOID_POLICY_MAPPINGS,
       {0x30, 0x08, 0x30, 0x06, 0x06, 0x01, 0x2A, 0x06, 0x01, 0x2B},
       [](Decoded& d) {
         const auto* maps = d.as<CERT_POLICY_MAPPINGS_INFO>();
         ASSERT_EQ(maps->cPolicyMapping, 1u);
         // The single byte 0x2A is 42 = 1 * 40 + 2, which gives 1.2, and 0x2B gives 1.3.
         EXPECT_STREQ(maps->rgPolicyMapping[0].pszIssuerDomainPolicy, "1.2");
         EXPECT_STREQ(maps->rgPolicyMapping[0].pszSubjectDomainPolicy, "1.3");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    Decoded d;
    ASSERT_TRUE(decode(k.type, k.der, d));
    k.fields(d);
    EXPECT_EQ(encode(k.type, d.mem.data()), k.der);
  }
  Decoded d;
  ASSERT_TRUE(decode(szOID_ENROLL_CERTTYPE_EXTENSION, cases[0].der, d));
  // This string is built without a length and stops at the first zero unit, so the check depends
  // on the decoder writing a terminator after the counted bytes.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(d.as<CERT_NAME_VALUE>()->Value.pbData)), u"User");
}

TEST(Encode, SmallTypes) {
  // -129 is FF 7F in two's complement. The byte 7F alone would read as +127, so the FF in front
  // cannot be dropped.
  int v = -129;
  EXPECT_EQ(encode(X509_INTEGER, &v), (Bytes{0x02, 0x02, 0xFF, 0x7F}));
  // Lowest byte first, so the zero is the high byte. It must survive in the output, since 80 alone
  // would be a negative number.
  BYTE le[] = {0x80, 0x00};
  CRYPT_INTEGER_BLOB big{2, le};
  EXPECT_EQ(encode(X509_MULTI_BYTE_INTEGER, &big), (Bytes{0x02, 0x02, 0x00, 0x80}));
  // A path length of 0 with its flag set is still written, as 02 01 00.
  CERT_BASIC_CONSTRAINTS2_INFO bc{TRUE, TRUE, 0};
  EXPECT_EQ(encode(X509_BASIC_CONSTRAINTS2, &bc), (Bytes{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00}));
  char oid[] = "2.16.840.1.101.3.6.1";
  // This structure type takes the address of a string pointer, not the string itself, so a
  // separate pointer variable is needed.
  LPSTR po = oid;
  EXPECT_EQ(encode(X509_OBJECT_IDENTIFIER, &po), (Bytes{0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01}));
  BYTE value[] = {0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x06, 0x01};
  // An attribute value is passed as finished DER, here an encoded OID, and comes back from the
  // decoder as the same number of bytes, tag and length included.
  CRYPT_ATTR_BLOB ab{sizeof value, value};
  char ct[] = szOID_RSA_contentType;
  CRYPT_ATTRIBUTE attr{ct, 1, &ab};
  const Bytes attrDer = encode(PKCS_ATTRIBUTE, &attr);
  Decoded d;
  ASSERT_TRUE(decode(PKCS_ATTRIBUTE, attrDer, d));
  EXPECT_STREQ(d.as<CRYPT_ATTRIBUTE>()->pszObjId, ct);
  ASSERT_EQ(d.as<CRYPT_ATTRIBUTE>()->cValue, 1u);
  EXPECT_EQ(d.as<CRYPT_ATTRIBUTE>()->rgValue[0].cbData, sizeof value);
}

// Structures encoded from fields a caller fills in, against known DER:
// every kind of general name, times on both sides of 2050, long contents.
std::string hexOf(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (BYTE x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

std::string repeated(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Takes UTC fields and counts from 1 January 1601 in steps of 100 nanoseconds, so one second is
// 10000000 ticks. The product needs 64 bits and is then split, low half first, as FILETIME orders
// its members.
FILETIME utc(int y, unsigned m, unsigned d, unsigned hh = 0, unsigned mm = 0, unsigned ss = 0) {
  using namespace std::chrono;
  const sys_days epoch = year{1601} / 1 / 1;
  const sys_seconds t = sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
  const auto ticks = static_cast<std::uint64_t>((t - epoch).count()) * 10000000u;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(EncodeFields, EveryKindOfGeneralName) {
  char16_t mail[] = u"a@example.org";
  char16_t dns[] = u"example.org";
  char16_t url[] = u"http://example.org/x";
  BYTE dir[] = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00};
  BYTE ip[] = {192, 0, 2, 1};
  char reg[] = "1.2.3.4";
  char other[] = "2.16.840.1.101.3.6.6";
  BYTE otherValue[] = {0x04, 0x02, 0xD1, 0x38};
  // The value must already be a full DER element. The encoder wraps it in A0 without changing it:
  // 04 02 D1 38 becomes A0 04 04 02 D1 38.
  CERT_OTHER_NAME on{other, {sizeof otherValue, otherValue}};
  CERT_ALT_NAME_ENTRY e[7] = {};
  e[0].dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
  e[0].pOtherName = &on;
  e[1].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
  e[1].pwszRfc822Name = mail;
  e[2].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
  e[2].pwszDNSName = dns;
  e[3].dwAltNameChoice = CERT_ALT_NAME_URL;
  e[3].pwszURL = url;
  e[4].dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
  e[4].DirectoryName = {sizeof dir, dir};
  e[5].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
  e[5].IPAddress = {sizeof ip, ip};
  e[6].dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
  e[6].pszRegisteredID = reg;
  CERT_ALT_NAME_INFO names{7, e};
  // The seven elements take 18, 15, 13, 22, 15, 6 and 5 bytes, together 94 = 0x5E, the length in
  // the second byte. They stand in array order, whatever their tags.
  EXPECT_EQ(hexOf(encode(X509_ALTERNATE_NAME, &names)),
            "305EA01006086086480165030606A0040402D138810D61406578616D706C652E6F7267820B6578616D706C652E6F72678614687474"
            "703A2F2F6578616D706C652E6F72672F78A40D300B3109300706035504030C008704C000020188032A0304");
}

TEST(EncodeFields, KeyAttributesWithAUsagePeriod) {
  BYTE keyId[] = {0x01, 0x02};
  // 1949 is too early and 2050 too late for the two-digit years of UTCTime. Both are written with
  // four digits, 15 characters or 0x0F bytes each.
  CERT_PRIVATE_KEY_VALIDITY period{utc(1949, 12, 31, 23, 59, 59), utc(2050, 1, 1)};
  CERT_KEY_ATTRIBUTES_INFO ka{};
  ka.KeyId = {sizeof keyId, keyId};
  ka.pPrivateKeyUsagePeriod = &period;
  EXPECT_EQ(hexOf(encode(szOID_KEY_ATTRIBUTES, &ka)),
            "3028040201023022800F31393439313233313233353935395A810F32303530303130313030303030305A");
  // The second bound is now a zero FILETIME, which is treated as absent. One element of 17 bytes
  // remains, so the inner length is 0x11 instead of 0x22.
  period = {utc(2030, 6, 15, 12, 30, 45), {}};
  EXPECT_EQ(hexOf(encode(szOID_KEY_ATTRIBUTES, &ka)), "3017040201023011800F32303330303631353132333034355A");
}

TEST(EncodeFields, AuthorityKeyIdentifierWithIssuerAndSerial) {
  BYTE keyId[] = {0xAB, 0xCD};
  BYTE serial[] = {0x01, 0x00, 0x80};  // little-endian 0x800001
  char16_t url[] = u"http://ca.example.org/";
  CERT_ALT_NAME_ENTRY issuer{};
  issuer.dwAltNameChoice = CERT_ALT_NAME_URL;
  issuer.pwszURL = url;
  CERT_AUTHORITY_KEY_ID2_INFO aki{};
  aki.KeyId = {sizeof keyId, keyId};
  aki.AuthorityCertIssuer = {1, &issuer};
  // Passing the lowest byte first gives 80 00 01 in the output. The three bytes are taken over as
  // they are: the encoder adds no sign byte to a serial given as a blob.
  aki.AuthorityCertSerialNumber = {sizeof serial, serial};
  EXPECT_EQ(hexOf(encode(X509_AUTHORITY_KEY_ID2, &aki)),
            "30238002ABCDA1188616687474703A2F2F63612E6578616D706C652E6F72672F8203800001");
}

TEST(EncodeFields, ConstraintsAndTemplates) {
  CERT_BASIC_CONSTRAINTS2_INFO bc{TRUE, TRUE, 0x80};
  EXPECT_EQ(hexOf(encode(X509_BASIC_CONSTRAINTS2, &bc)), "30070101FF02020080");
  CERT_POLICY_CONSTRAINTS_INFO pc{TRUE, 0x1234, TRUE, 0x7F};
  EXPECT_EQ(hexOf(encode(szOID_POLICY_CONSTRAINTS, &pc)), "30078002123481017F");
  char oid[] = "1.3.6.1.4.1.311.21.8.1";
  // Both versions have the top bit of their 16-bit value set, so each takes three content bytes:
  // 00 80 00 and 00 FF FF. In the OID, 311 = 2 * 128 + 55 is spread over two bytes, 82 37.
  CERT_TEMPLATE_EXT t{oid, 0x8000, TRUE, 0xFFFF};
  EXPECT_EQ(hexOf(encode(szOID_CERTIFICATE_TEMPLATE, &t)), "3016060A2B0601040182371508010203008000020300FFFF");
}

// Unsigned fields with the top bit of their 32 bits set keep all of them.
TEST(EncodeFields, LargeUnsignedFieldsKeepTheirValue) {
  // Dropping redundant leading FF bytes, as for a signed number, would leave a single FF here. The
  // extra 00 keeps the value positive, and the FALSE flag, being the default, is not written.
  CERT_BASIC_CONSTRAINTS2_INFO bc{FALSE, TRUE, 0xFFFFFFFF};
  EXPECT_EQ(hexOf(encode(X509_BASIC_CONSTRAINTS2, &bc)),
            "30070205"
            "00FFFFFFFF");
  CERT_POLICY_CONSTRAINTS_INFO pc{TRUE, 0xFF800000, FALSE, 0};
  EXPECT_EQ(hexOf(encode(szOID_POLICY_CONSTRAINTS, &pc)),
            "30078005"
            "00FF800000");
  // ... and decode to the same value.
  Decoded d;
  // Going back, the decoder must accept five content bytes when the first is 00. The last case
  // below also has five but stands for 2 to the power of 32, one more than a DWORD holds, so the
  // length alone cannot decide.
  ASSERT_TRUE(decode(X509_BASIC_CONSTRAINTS2, encode(X509_BASIC_CONSTRAINTS2, &bc), d));
  EXPECT_EQ(d.as<CERT_BASIC_CONSTRAINTS2_INFO>()->dwPathLenConstraint, 0xFFFFFFFFu);
  ASSERT_TRUE(decode(szOID_POLICY_CONSTRAINTS, encode(szOID_POLICY_CONSTRAINTS, &pc), d));
  EXPECT_EQ(d.as<CERT_POLICY_CONSTRAINTS_INFO>()->dwRequireExplicitPolicySkipCerts, 0xFF800000u);
  // A value past 32 bits is not a DWORD.
  EXPECT_FALSE(
      decode(X509_BASIC_CONSTRAINTS2, {0x30, 0x0A, 0x01, 0x01, 0xFF, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, d));
}

TEST(EncodeFields, ToBeSignedCertificateWithLongExtension) {
  BYTE serial[] = {0xFF, 0xFF, 0x00};  // little-endian 0x00FFFF
  BYTE name[] = {0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x03, 'Q', 'V', '1'};
  BYTE key[] = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03};
  BYTE params[] = {0x05, 0x00};
  // The first four bytes are a header announcing 0x128 = 296 bytes, which makes the 300 bytes a
  // valid OCTET STRING. The expected text spells out the header and leaves the 296 repeated bytes
  // to repeated().
  Bytes longValue(300, 0x04);
  longValue[0] = 0x04;
  longValue[1] = 0x82;
  longValue[2] = 0x01;
  longValue[3] = 0x28;
  char sigAlg[] = szOID_RSA_SHA256RSA;
  char keyAlg[] = szOID_RSA_RSA;
  char ext1[] = "2.5.29.19";
  char ext2[] = "1.2.3.4.5";
  BYTE bcValue[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
  CERT_EXTENSION exts[2] = {{ext1, TRUE, {sizeof bcValue, bcValue}},
                            {ext2, FALSE, {static_cast<DWORD>(longValue.size()), longValue.data()}}};
  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {sizeof serial, serial};
  // Only the OID is set here. The expected bytes still have a NULL (05 00) behind it, which the
  // encoder supplies for empty parameters with this algorithm.
  info.SignatureAlgorithm.pszObjId = sigAlg;
  info.Issuer = {sizeof name, name};
  // Inside a certificate the form depends on the year: 2024 gives a 13-character UTCTime and 2051
  // below a 15-character GeneralizedTime. The key usage period above uses the long form
  // throughout.
  info.NotBefore = utc(2024, 2, 29, 8, 0, 0);
  info.NotAfter = utc(2051, 3, 1);
  info.Subject = {sizeof name, name};
  info.SubjectPublicKeyInfo.Algorithm = {keyAlg, {sizeof params, params}};
  info.SubjectPublicKeyInfo.PublicKey = {sizeof key, key, 0};
  info.cExtension = 2;
  info.rgExtension = exts;
  EXPECT_EQ(
      hexOf(encode(X509_CERT_TO_BE_SIGNED, &info)),
      "308201CAA003020102020300FFFF300D06092A864886F70D01010B0500300E310C300A06035504030C035156313020170D32343032323930"
      "38303030305A180F32303531303330313030303030305A300E310C300A06035504030C03515631301A300D06092A864886F70D0101010500"
      "0309003006020105020103A382014F3082014B300F0603551D130101FF040530030101FF3082013606042A0304050482012C04820128" +
          repeated("04", 296));
  // Both optional ends now fall away: version 1 is a default that DER leaves out, and no
  // extensions means no A3 wrapper. The rest stays the same, and 0x72 = 114 bytes remain.
  info.dwVersion = CERT_V1;
  info.cExtension = 0;
  EXPECT_EQ(hexOf(encode(X509_CERT_TO_BE_SIGNED, &info)),
            "3072020300FFFF300D06092A864886F70D01010B0500300E310C300A06035504030C035156313020170D3234303232393038303030"
            "305A180F32303531303330313030303030305A300E310C300A06035504030C03515631301A300D06092A864886F70D010101050003"
            "09003006020105020103");
}

TEST(EncodeFields, NamesFromText) {
  const struct {
    const char* text;
    const char* der;
  } cases[] = {
      {"CN=Test User, O=Example, C=US",
       "303331123010060355040313095465737420557365723110300E060355040A13074578616D706C65310B3009060355040613025553"},
      {"CN=\"a, b\"; OU=x+OU=y", "3025310D300B06035504031304612C206231143008060355040B1301783008060355040B130179"},
      {"E=a@example.org, 2.5.4.3=#0C0141",
       "302A311C301A06092A864886F70D010901160D61406578616D706C652E6F7267310A300806035504030C0141"},
  };
  // The first case keeps the order of the text. The second has a comma inside quotes, a semicolon
  // as separator and a plus sign that puts two attributes into one SET. The third gives mail text
  // the IA5 type (16) and copies the bytes after # unchanged.
  for (const auto& c : cases) {
    const char* text = c.text;
    DWORD n = 0;
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr)) << text;
    Bytes b(n);
    ASSERT_TRUE(CertStrToNameA(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, b.data(), &n, nullptr));
    // Cuts the buffer to the length the second call reported, so no unused tail enters the
    // comparison.
    b.resize(n);
    EXPECT_EQ(hexOf(b), c.der) << text;
  }
}

// Structures are DER: one encoding for one value. BER's other length forms
// are refused as other bad encodings are (a bad outer element, or a corrupt
// one inside), and so are elements cut short or followed by more bytes.
TEST(Encode, OnlyDerIsDecoded) {
  // The two codes tell where the fault lies: kBadTag for the outermost element, including its
  // length and any bytes left over, and kCorrupt for an element nested in a sound outer one.
  constexpr DWORD kBadTag = CRYPT_E_ASN1_BADTAG, kCorrupt = CRYPT_E_ASN1_CORRUPT;
  const struct {
    const char* what;
    LPCSTR type;
    Bytes der;
    DWORD error;  // 0: decoded
  } cases[] = {
      {"octet string", X509_OCTET_STRING, {0x04, 0x03, 1, 2, 3}, 0},
      {"octet string, long form for a short length", X509_OCTET_STRING, {0x04, 0x81, 0x03, 1, 2, 3}, kBadTag},
      {"octet string, leading zero length byte", X509_OCTET_STRING, {0x04, 0x82, 0x00, 0x03, 1, 2, 3}, kBadTag},
      {"octet string, constructed and indefinite",
       X509_OCTET_STRING,
       {0x24, 0x80, 0x04, 0x03, 1, 2, 3, 0x00, 0x00},
       kBadTag},
      {"octet string, cut short", X509_OCTET_STRING, {0x04, 0x03, 1, 2}, kBadTag},
      {"octet string, bytes after it", X509_OCTET_STRING, {0x04, 0x03, 1, 2, 3, 0}, kBadTag},
      {"basic constraints", X509_BASIC_CONSTRAINTS2, {0x30, 0x03, 0x01, 0x01, 0xFF}, 0},
      {"basic constraints, long form inside", X509_BASIC_CONSTRAINTS2, {0x30, 0x04, 0x01, 0x81, 0x01, 0xFF}, kCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    SetLastError(0);
    // An assertion, so the first case with the wrong outcome ends the whole test. The refusal
    // already comes from the size query in decode(), so the error read next is the one that call
    // set.
    ASSERT_EQ(decode(c.type, c.der, d), c.error == 0);
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

}  // namespace
