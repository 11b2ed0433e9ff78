// CryptFormatObject: alternative names, name constraints and
// inhibitAnyPolicy as readable text, one entry a line.
#include <cstring>
#include <vector>

#include "crypt32/cert_fixture.h"

using namespace certfix;

namespace {

// Builds one DER element with a single length byte, so the body has to stay under 128 bytes: from
// 0x80 up that byte would announce a long-form length. Nested calls build whole values, e.g.
// tlv(0x82, text("y")) gives 82 01 79.
Bytes tlv(BYTE tag, const Bytes& body) {
  Bytes out = {tag, static_cast<BYTE>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Leaves out the terminating NUL, which is no part of a DER string.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The text, or "FAIL <error>".
std::string format(const char* oid, const Bytes& der, DWORD flags) {
  // The first call passes no buffer and only learns the size in bytes. An error in either call
  // comes back as text, so a table row can expect a failure the same way as a result.
  DWORD n = 0;
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, flags, nullptr, oid, der.data(), static_cast<DWORD>(der.size()), nullptr,
                         &n))
    return "FAIL " + std::to_string(GetLastError());
  // n counts bytes and includes the terminator, so n / 2 is the number of UTF-16 units to make
  // room for.
  std::u16string w(n / 2, u'\0');
  if (!CryptFormatObject(X509_ASN_ENCODING, 0, flags, nullptr, oid, der.data(), static_cast<DWORD>(der.size()),
                         w.data(), &n))
    return "FAIL " + std::to_string(GetLastError());
  // The size query has to be exact, not just an upper bound: the second call must report the same
  // byte count.
  EXPECT_EQ(n, w.size() * 2);
  EXPECT_EQ(w.back(), u'\0');
  return std::string(w.begin(), w.end() - 1);  // the tests use ASCII only
}

TEST(Format, NamesConstraintsAndSkipCerts) {
  // The low bits of each tag choose the kind of name: 0x86 URI, 0x82 DNS, 0x87 IP address, 0x81
  // e-mail. The length of an address tells IPv4 (4 bytes) from IPv6 (16 bytes); the latter is
  // expected as eight hex groups without "::" shortening.
  const Bytes san =
      tlv(0x30, cat({tlv(0x86, text("urn:uuid:ab")), tlv(0x82, text("a.example")), tlv(0x87, {192, 168, 1, 2}),
                     tlv(0x81, text("x@y.z")), tlv(0x87, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34})}));
  // A subtree that holds only its base name has the default minimum 0 and no maximum, hence
  // "(0..Max)" in the expected text.
  const Bytes dns = tlv(0x30, tlv(0x82, text(".example.com")));
  // Inside name constraints an IP address is 8 bytes, the address followed by its mask.
  const Bytes net = tlv(0x30, tlv(0x87, {10, 0, 0, 0, 255, 0, 0, 0}));
  // Tag 0xA0 holds the permitted subtrees and 0xA1 the excluded ones. A side that is absent is
  // expected as "=None", which the next two values cover one side each.
  const Bytes both = tlv(0x30, cat({tlv(0xA0, dns), tlv(0xA1, net)}));
  const Bytes permittedOnly = tlv(0x30, tlv(0xA0, dns));
  // After the base name, 0x80 carries the minimum and 0x81 the maximum, so 1 and 3 become
  // "(1..3)".
  const Bytes bounded =
      tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x82, text("b.example")), tlv(0x80, {1}), tlv(0x81, {3})}))));
  const Bytes name = tlv(0x30, cat({tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 4, 10}), tlv(0x0C, text("Bridge"))}))),
                                    tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 4, 11}), tlv(0x0C, text("x"))})))}));
  // The CR LF inside the DNS name would pass for the end of an entry if it were printed raw.
  const Bytes otherKinds = tlv(0x30, cat({tlv(0xA4, name), tlv(0xA3, tlv(0x30, {})),
                                          tlv(0xA5, tlv(0xA1, tlv(0x0C, text("p")))), tlv(0x82, text("a\r\nb\x7f"))}));
  struct Case {
    const char* oid;
    Bytes der;
    DWORD flags;
    std::string expected;
  } cases[] = {
      {szOID_SUBJECT_ALT_NAME2, san, CRYPT_FORMAT_STR_MULTI_LINE,
       "URL=urn:uuid:ab\r\nDNS Name=a.example\r\nIP Address=192.168.1.2\r\nRFC822 Name=x@y.z\r\n"
       "IP Address=0:0:0:0:0:0:0:1234\r\n"},
      {szOID_ISSUER_ALT_NAME2, tlv(0x30, cat({tlv(0x86, text("http://x")), tlv(0x82, text("y"))})), 0,
       "URL=http://x, DNS Name=y"},
      {szOID_NAME_CONSTRAINTS, both, CRYPT_FORMAT_STR_MULTI_LINE,
       "Permitted\r\n     [1]Subtrees (0..Max):\r\n          DNS Name=.example.com\r\n"
       "Excluded\r\n     [1]Subtrees (0..Max):\r\n          IP Address=10.0.0.0 Mask=255.0.0.0\r\n"},
      {szOID_NAME_CONSTRAINTS, permittedOnly, 0,
       "Permitted, [1]Subtrees (0..Max):DNS Name=.example.com, Excluded=None"},
      {szOID_NAME_CONSTRAINTS, bounded, CRYPT_FORMAT_STR_MULTI_LINE,
       "Permitted=None\r\nExcluded\r\n     [1]Subtrees (1..3):\r\n          DNS Name=b.example\r\n"},
      {szOID_INHIBIT_ANY_POLICY, {0x02, 0x01, 0x02}, CRYPT_FORMAT_STR_MULTI_LINE, "Skip Certs=2\r\n"},
      // Anything else is a hex dump, or nothing when that is refused.
      {"1.2.3.4", {0x30, 0x03, 0x02, 0x01, 0x05}, 0, "30 03 02 01 05"},
      {"1.2.3.4", {0x30, 0x03, 0x02, 0x01, 0x05}, CRYPT_FORMAT_STR_NO_HEX, "FAIL 50"},
      // A directory name on lines of its own, the most specific RDN first;
      // on one line where one line is asked for. X.400 and EDI names as the
      // hex of their contents; control characters in names escaped.
      {szOID_SUBJECT_ALT_NAME2, otherKinds, CRYPT_FORMAT_STR_MULTI_LINE,
       "Directory Address:\r\n     OU=x\r\n     O=Bridge\r\nX400 Address=30 00\r\n"
       "EDI Party Name=a1 03 0c 01 70\r\nDNS Name=a\\x0d\\x0ab\\x7f\r\n"},
      {szOID_SUBJECT_ALT_NAME2, otherKinds, 0,
       "Directory Address:O=Bridge, OU=x, X400 Address=30 00, EDI Party Name=a1 03 0c 01 70, "
       "DNS Name=a\\x0d\\x0ab\\x7f"},
      // Malformed values are refused whole.
      {szOID_SUBJECT_ALT_NAME2, {0x30, 0x05, 0x82, 0x09, 'a'}, 0, "FAIL " + std::to_string(CRYPT_E_ASN1_BADTAG)},
      {szOID_SUBJECT_ALT_NAME2, tlv(0x30, tlv(0x8A, text("z"))), 0, "FAIL " + std::to_string(CRYPT_E_ASN1_BADTAG)},
      {szOID_NAME_CONSTRAINTS, tlv(0x30, tlv(0xA2, dns)), 0, "FAIL " + std::to_string(CRYPT_E_ASN1_BADTAG)},
      {szOID_INHIBIT_ANY_POLICY, {0x02, 0x01, 0x80}, 0, "FAIL " + std::to_string(CRYPT_E_ASN1_BADTAG)},
  };
  // The refused rows break one rule each: lengths that run past the data, name tag [10] where the
  // kinds end at [8], a constraints field [2] where only [0] and [1] exist, and a skip count of
  // 0x80, which is -128 as a DER INTEGER. Several rows share an OID, so a failure is told apart by
  // its expected text as well.
  for (const Case& c : cases) EXPECT_EQ(format(c.oid, c.der, c.flags), c.expected) << c.oid;
}

// X.400 addresses and EDI party names decode as their kinds, so that a
// value holding one is not refused whole.
TEST(Format, EveryKindOfNameDecodes) {
  const Bytes der = tlv(0x30, cat({tlv(0x82, text("a.example")), tlv(0xA3, tlv(0x30, {})),
                                   tlv(0xA5, tlv(0xA1, tlv(0x0C, text("p")))), tlv(0x88, {0x2A, 0x03})}));
  DWORD n = 0;
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, der.data(), static_cast<DWORD>(der.size()),
                                0, nullptr, &n))
      << std::hex << GetLastError();
  // Elements of pointer size give the decoded structure its alignment; the + 1 covers the
  // remainder of the division.
  std::vector<void*> mem(n / sizeof(void*) + 1);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, der.data(), static_cast<DWORD>(der.size()),
                                0, mem.data(), &n));
  const auto* info = reinterpret_cast<const CERT_ALT_NAME_INFO*>(mem.data());
  // Must stop the test on failure, because the lines below index entries 0 to 3.
  ASSERT_EQ(info->cAltEntry, 4u);
  EXPECT_EQ(info->rgAltEntry[0].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_DNS_NAME));
  EXPECT_EQ(info->rgAltEntry[1].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_X400_ADDRESS));
  EXPECT_EQ(info->rgAltEntry[2].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_EDI_PARTY_NAME));
  EXPECT_EQ(info->rgAltEntry[3].dwAltNameChoice, static_cast<DWORD>(CERT_ALT_NAME_REGISTERED_ID));
  // 2A 03 unpacks to 1.2.3: the first byte 42 is 1 * 40 + 2, the second is the arc 3.
  EXPECT_STREQ(info->rgAltEntry[3].pszRegisteredID, "1.2.3");
}

// The size query and a short buffer follow the usual rules.
TEST(Format, ShortBufferGetsTheSize) {
  const Bytes der = {0x02, 0x01, 0x07};
  DWORD n = 0;
  ASSERT_TRUE(
      CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_INHIBIT_ANY_POLICY, der.data(), 3, nullptr, &n));
  // 12 characters and the terminator make 13 UTF-16 units, 26 bytes; sizeof on the literal counts
  // the terminator too.
  EXPECT_EQ(n, sizeof(u"Skip Certs=7"));
  // 8 bytes of room against the 26 needed. The failed call must still replace shortLen with the
  // full size, so that a caller can allocate and try again.
  char16_t small[4];
  DWORD shortLen = sizeof small;
  EXPECT_FALSE(
      CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_INHIBIT_ANY_POLICY, der.data(), 3, small, &shortLen));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(shortLen, n);
}

}  // namespace
