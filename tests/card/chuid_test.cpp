/*
 * Checks how a card's CHUID container is parsed, listed and checked against its issuer's
 * signature. ChuidRecord reads the elements inside tag 53 when it's constructed, reports through a
 * stream and an ok flag, and keeps what it could read; print, signedContent and
 * verifyIssuerSignature then work from that. The input is a golden card, a tampered one, or a
 * container put together with tlv, join and wrapped. The signature covers stored bytes and not
 * their decoded meaning, so several tests compare signedContent byte for byte. One test makes its
 * own keys and signature and needs a shell and the openssl program.
 */
#include "engine/card/chuid.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "card/fixture_data.h"
#include "card/openssl_check.h"
#include "engine/asn1/tlv.h"
#include "engine/crypto/certificate.h"
#include "support/scratch_dir.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;
using test::fixtureBytes;
using test::fromHex;

const char kGoldenFascn[] = "D13810D828AB6C10C339E5A1685A08C92ADE0A6184E739C3E7";
const char kGuid[] = "7B13D0E61F6E478EA0AABE0F9AD64A6C";
// The golden CHUID's elements before its signature: 30 32 34 35 36.
constexpr std::size_t kGoldenHeadSize = 79;

Bytes tlv(unsigned char tag, const Bytes& value) {
  Bytes out;
  appendTlv(out, tag, value);
  return out;
}

// The CHUID fixture files hold the content without its outer 53 element, so it's put on here
// before parsing.
Bytes wrapped(const Bytes& content) { return tlv(0x53, content); }

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Parsed {
  bool ok = false;
  std::string messages;
  std::string listing;
};

// Lists the record whether or not the parse succeeded, so a test can check what a broken container
// still shows.
Parsed parseAndList(const Bytes& container, bool verbose = true) {
  std::ostringstream messages;
  Parsed p;
  ChuidRecord record(container, messages, p.ok);
  std::ostringstream listing;
  record.print(listing, verbose);
  p.messages = messages.str();
  p.listing = listing.str();
  return p;
}

TEST(ChuidRecordTest, GoldenCardFieldsAndListing) {
  const Bytes content = fixtureBytes("piv-golden/chuid.bin");
  ASSERT_EQ(content.size(), 2147u) << "fixture piv-golden/chuid.bin";
  std::ostringstream messages;
  bool ok = false;
  ChuidRecord record(wrapped(content), messages, ok);
  EXPECT_TRUE(ok) << messages.str();
  EXPECT_EQ(messages.str(), "");
  EXPECT_EQ(record.fascn.agency, 4700);
  EXPECT_EQ(record.fascn.system, 256);
  EXPECT_EQ(record.fascn.credential_number, 1337);
  EXPECT_EQ(record.fascn.person_identifier, 1234567890);
  EXPECT_EQ(record.fascn.packFascn(), fromHex(kGoldenFascn));
  EXPECT_FALSE(record.agencyCode.present);
  EXPECT_TRUE(record.organizationId.present);
  EXPECT_EQ(record.organizationId.value, ascii("1234"));
  EXPECT_FALSE(record.duns.present);
  EXPECT_FALSE(record.keyMap.present);
  EXPECT_EQ(record.guid, fromHex(kGuid));
  EXPECT_EQ(record.expiration, ascii("20321202"));
  // Agrees with the DER header in the listing below: 30 82 08 0a announces 0x80a = 2058 bytes
  // after its own four.
  EXPECT_EQ(record.issuerSig.size(), 2062u);
  EXPECT_EQ(record.issuerSignature(), record.issuerSig);
  EXPECT_TRUE(record.edcPresent);

  std::ostringstream listing;
  record.print(listing, true);
  const std::string text = listing.str();
  EXPECT_EQ(text.find("FASC_N fields are\n  agency 4700     system 256     credential_number 1337\n"), 0u) << text;
  EXPECT_NE(text.find("Organize id = \"1234\" \n"), std::string::npos);
  EXPECT_NE(text.find("GUID        = 7b 13 d0 e6 1f 6e 47 8e a0 aa be 0f 9a d6 4a 6c \n\n"), std::string::npos);
  EXPECT_NE(text.find("Expires= \"20321202\" \n\n"), std::string::npos);
  EXPECT_NE(text.find("Issuer Sig= \n30 82 08 0a 06 09 2a 86 48 86 f7 0d 01 07 02 a0"), std::string::npos);
  // These 19 characters are the last digit of the signature dump and the lines that follow it.
  EXPECT_EQ(text.substr(text.size() - 19), "0 \n\nEdc present.\n\n\n");
}

TEST(ChuidRecordTest, BriefListingLeavesOutFascnAndSignature) {
  // The signature's heading and bytes are left out but its two line ends stay, hence the four
  // newlines after the expiry date.
  const Parsed p = parseAndList(wrapped(fixtureBytes("piv-golden/chuid.bin")), false);
  EXPECT_EQ(p.listing,
            "Organize id = \"1234\" \n"
            "GUID        = 7b 13 d0 e6 1f 6e 47 8e a0 aa be 0f 9a d6 4a 6c \n\n"
            "Expires= \"20321202\" \n\n\n\nEdc present.\n\n\n");
}

// The issuer signed the card's own elements as stored, the cardholder UUID
// (0x36) and the error detection code included; only the signature is out.
TEST(ChuidRecordTest, SignedContentIsTheContainersElementsButTheSignature) {
  const Bytes content = fixtureBytes("piv-golden/chuid.bin");
  ASSERT_EQ(content.size(), 2147u);
  std::ostringstream messages;
  bool ok = false;
  ChuidRecord record(wrapped(content), messages, ok);
  // The five leading elements take 27 + 6 + 18 + 10 + 18 = 79 bytes, two of each being tag and
  // length. With the two EDC bytes 81 of the 2147 bytes are signed; the other 2066 are the
  // signature element, 2062 bytes of value and four of tag and length.
  Bytes expected(content.begin(), content.begin() + kGoldenHeadSize);
  expected.insert(expected.end(), {0xFE, 0x00});
  EXPECT_EQ(record.signedContent(), expected);
  EXPECT_TRUE(test::cmsVerifiesDetached(record.issuerSignature(), record.signedContent()));
}

// Its FASC-N was altered: the decoder complains, and the signature is still
// taken for the check.
TEST(ChuidRecordTest, TamperedCardsContentDoesNotVerify) {
  const Bytes content = fixtureBytes("piv-tampered-chuid/chuid.bin");
  ASSERT_FALSE(content.empty()) << "fixture piv-tampered-chuid/chuid.bin";
  std::ostringstream messages;
  bool ok = true;
  ChuidRecord record(wrapped(content), messages, ok);
  EXPECT_FALSE(ok);
  // The checksum failure doesn't end the parse: the signature further on is still read, so the
  // check below has something to work on.
  EXPECT_EQ(messages.str().find("Bad checksum from unpacked fasc\n"), 0u);
  ASSERT_FALSE(record.issuerSignature().empty());
  EXPECT_FALSE(test::cmsVerifiesDetached(record.issuerSignature(), record.signedContent()));
}

TEST(ChuidRecordTest, SignedContentKeepsTheStoredFascnBytes) {
  // A separator replaced by a start sentinel, LRC adjusted: it decodes, and
  // the signed content still carries the bytes as they stand.
  Bytes fascn = fromHex(kGoldenFascn);
  // 25 bytes hold 40 characters of five bits. Index 5 follows the start sentinel and the four
  // agency digits, and index 39 is the LRC, which has to be worked out after the change.
  std::vector<unsigned char> chars = unpackFascnChars(fascn);
  chars[5] = 0x1A;
  chars[39] = fascnLrc(chars);
  fascn = packFascnChars(chars);
  const Bytes body = join({tlv(0x30, fascn),
                           tlv(0x34, fromHex(kGuid)),
                           tlv(0x35, ascii("20321202")),
                           tlv(0x3E, {0x30, 0x00}),
                           {0xFE, 0x00}});
  std::ostringstream messages;
  bool ok = false;
  ChuidRecord record(wrapped(body), messages, ok);
  EXPECT_TRUE(ok) << messages.str();
  // Packing the decoded fields gives other bytes than the stored ones, so signed content rebuilt
  // that way wouldn't match what the issuer signed.
  EXPECT_NE(record.fascn.packFascn(), fascn);
  EXPECT_EQ(record.signedContent(),
            join({tlv(0x30, fascn), tlv(0x34, fromHex(kGuid)), tlv(0x35, ascii("20321202")), {0xFE, 0x00}}));
}

TEST(ChuidRecordTest, PartialContainers) {
  const Bytes fascn = tlv(0x30, fromHex(kGoldenFascn));
  const Bytes guid = tlv(0x34, fromHex(kGuid));
  const Bytes expiry = tlv(0x35, ascii("20321202"));
  const Bytes sig = tlv(0x3E, {0x30, 0x00});
  const Bytes edc = {0xFE, 0x00};
  // A missing EDC is accepted and just noted in edcPresent, while a missing FASC-N, GUID or
  // signature clears ok.
  const struct {
    const char* name;
    Bytes body;
    bool ok;
    bool edc;
  } cases[] = {
      {"complete", join({fascn, guid, expiry, sig, edc}), true, true},
      {"no EDC", join({fascn, guid, expiry, sig}), true, false},
      {"no signature", join({fascn, guid, expiry, edc}), false, true},
      // Parsing stops before the EDC is looked for: it stays present.
      {"no GUID", join({fascn, expiry, sig}), false, true},
      {"no FASC-N", join({guid, expiry, sig}), false, true},
      {"signature over the work buffer", join({fascn, guid, expiry, tlv(0x3E, Bytes(10000, 0x30))}), false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream messages;
    // Starts as the opposite of the expected value, so a constructor that doesn't set it fails the
    // test.
    bool ok = !c.ok;
    ChuidRecord record(wrapped(c.body), messages, ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(record.edcPresent, c.edc) << c.name;
  }
}

// A field longer than the 9,999 bytes a field takes is named, never taken
// as absent without a word; the signature check says why it can't run.
TEST(ChuidRecordTest, FieldsOverTheLimitAreNamed) {
  const Bytes fascn = tlv(0x30, fromHex(kGoldenFascn));
  const Bytes guid = tlv(0x34, fromHex(kGuid));
  const Bytes expiry = tlv(0x35, ascii("20321202"));
  const Bytes sig = tlv(0x3E, {0x30, 0x00});
  // 10,000 bytes is the first length over the limit and 9,999 the last that fits.
  const struct {
    const char* name;
    Bytes body;
    std::string messages, check;
  } cases[] = {
      // The signature check tells it, once.
      {"a 10,001-byte signature", join({fascn, guid, expiry, tlv(0x3E, Bytes(10001, 0x30)), {0xFE, 0x00}}), "",
       "issuer AsymmetricSignature can't be checked- its signed message (field 3e) holds 10001 bytes, more than the "
       "9999 bytes a field takes.\n"},
      {"a 10,000-byte GUID", join({fascn, tlv(0x34, Bytes(10000, 0x01)), expiry, sig}),
       "CHUID field 34 holds 10000 bytes, more than the 9999 bytes a field takes; it is left out.\n",
       "issuer AsymmetricSignature "},
      {"a 9,999-byte agency code is taken", join({fascn, tlv(0x31, Bytes(9999, 0x01)), guid, expiry, sig}), "",
       "issuer AsymmetricSignature "},
  };
  for (const auto& c : cases) {
    std::ostringstream messages, check;
    bool ok = false;
    ChuidRecord record(wrapped(c.body), messages, ok);
    EXPECT_EQ(messages.str(), c.messages) << c.name;
    Certificate signer;
    bool flag = false;
    record.verifyIssuerSignature(check, signer, flag);
    // Compares the beginning only: with the tiny signature 30 00 the check can't succeed, and how
    // it words that isn't pinned here.
    EXPECT_EQ(check.str().substr(0, c.check.size()), c.check) << c.name;
  }
}

TEST(ChuidRecordTest, NoGuidListsEmptyValueAndEdc) {
  // GUID and expiry are listed with empty quotes even when absent, while absent optional fields
  // get no line. The EDC line appears though the body has no EDC, because the parse ends at the
  // missing GUID.
  const Bytes body = join({tlv(0x30, fromHex(kGoldenFascn)), tlv(0x3E, {0x30, 0x00})});
  const Parsed p = parseAndList(wrapped(body), false);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.listing, "GUID        = \"\" \n\nExpires= \"\" \n\n\n\nEdc present.\n\n\n");
}

// The signature is bytes, never text: listed as hex even when empty or
// when every byte is a letter or digit.
TEST(ChuidRecordTest, IssuerSignatureIsListedAsHex) {
  const struct {
    Bytes signature;
    const char* listed;
  } cases[] = {{{}, "Issuer Sig= \n\n\n"}, {ascii("AB12"), "Issuer Sig= \n41 42 31 32 \n\n"}};
  for (const auto& c : cases) {
    const Bytes body = join({tlv(0x30, fromHex(kGoldenFascn)), tlv(0x34, fromHex(kGuid)), tlv(0x35, ascii("20321202")),
                             tlv(0x3E, c.signature)});
    const Parsed p = parseAndList(wrapped(body), true);
    // The two newlines in front tie the match to the end of the expiry line.
    EXPECT_NE(p.listing.find(std::string("\n\n") + c.listed), std::string::npos) << p.listing;
  }
}

TEST(ChuidRecordTest, OptionalFieldsListedWithTheirLabels) {
  // Printable values are quoted and others dumped as hex: AB12 is quoted, 01 02 and aa aren't. The
  // listing follows the order of the tags, 31, 33, 3D, ahead of the GUID.
  const Bytes body =
      join({tlv(0x30, fromHex(kGoldenFascn)), tlv(0x31, ascii("AB12")), tlv(0x33, {0x01, 0x02}),
            tlv(0x34, fromHex(kGuid)), tlv(0x35, ascii("20321202")), tlv(0x3D, {0xAA}), tlv(0x3E, {0x30, 0x00})});
  const Parsed p = parseAndList(wrapped(body), false);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.listing.find("Agency Code = \"AB12\" \nDuns        = 01 02 \nKey map     = aa \nGUID "), 0u);
}

TEST(ChuidRecordTest, BadFascnMessagesReachTheStream) {
  Bytes fascn = fromHex(kGoldenFascn);
  // Flips one bit and leaves the checksum as it was.
  fascn[3] ^= 0x40;
  const Parsed p = parseAndList(wrapped(join({tlv(0x30, fascn), tlv(0x34, fromHex(kGuid))})));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.messages.find("Bad checksum from unpacked fasc\n"), 0u) << p.messages;
}

TEST(ChuidRecordTest, MalformedContainersGiveNoFields) {
  const Bytes body = join({tlv(0x30, fromHex(kGoldenFascn)), tlv(0x34, fromHex(kGuid))});
  // The content is 27 + 18 = 45 bytes, so the container's length is the single byte at index 1 and
  // can be raised directly.
  Bytes tooLong = wrapped(body);
  tooLong[1] += 1;                                        // the container claims one byte more than there is
  // The element claims 0x20 = 32 bytes and has one, while the container's own length is right.
  Bytes cut = wrapped(join({body, {0x35, 0x20, 0x01}}));  // an element running past its container
  Bytes zeroFirst = wrapped(join({{0x00, 0x00}, body}));
  // The last two inputs are nothing at all and a tag without a length.
  for (const Bytes& container : {tooLong, cut, zeroFirst, Bytes{}, Bytes{0x53}}) {
    std::ostringstream messages;
    bool ok = true;
    ChuidRecord record(container, messages, ok);
    EXPECT_FALSE(ok);
  }
  std::ostringstream messages;
  bool ok = true;
  ChuidRecord record(cut, messages, ok);
  EXPECT_EQ(record.guid, fromHex(kGuid)) << "elements before the broken one are read";
  EXPECT_EQ(record.signedContent(), body) << "the signed content stops at the broken element";
}

std::string verification(const Bytes& container, bool& result, bool& flag) {
  std::ostringstream out;
  bool ok = false;
  ChuidRecord record(container, out, ok);
  // Drops what the constructor wrote, so the returned text comes from the signature check alone.
  out.str("");
  Certificate signer;
  // Starts true, so a false afterwards must come from the check.
  flag = true;
  result = record.verifyIssuerSignature(out, signer, flag);
  return out.str();
}

TEST(ChuidRecordTest, IssuerSignatureOfTheGoldenAndTheTamperedCard) {
  // The two results are separate: flag tells whether a signer certificate could be read, so the
  // tampered card gives false for result and still true for flag.
  bool result = false, flag = false;
  const std::string golden = verification(wrapped(fixtureBytes("piv-golden/chuid.bin")), result, flag);
  EXPECT_TRUE(result);
  EXPECT_TRUE(flag);
  EXPECT_EQ(golden.find("issuer AsymmetricSignature is valid.\n"), 0u) << golden.substr(0, 200);

  const std::string tampered = verification(wrapped(fixtureBytes("piv-tampered-chuid/chuid.bin")), result, flag);
  EXPECT_FALSE(result);
  EXPECT_TRUE(flag) << "the signer certificate of the message was read";
  EXPECT_EQ(tampered.find("issuer AsymmetricSignature is invalid. "), 0u) << tampered.substr(0, 200);
}

TEST(ChuidRecordTest, IssuerSignatureThatIsNoMessage) {
  const Bytes fascn = tlv(0x30, fromHex(kGoldenFascn));
  bool result = true, flag = true;
  EXPECT_EQ(verification(wrapped(join({fascn, tlv(0x3E, {})})), result, flag),
            "issuer AsymmetricSignature can't be checked- no signed message in the chuid.\n");
  EXPECT_FALSE(result);

  const std::string text = verification(wrapped(join({fascn, tlv(0x3E, {1, 2, 3})})), result, flag);
  EXPECT_FALSE(result);
  EXPECT_FALSE(flag);
  EXPECT_NE(text.find("is invalid. "), std::string::npos) << text;
  // The dump begins with the stored FASC-N element: tag 30, length 0x19 = 25, then its bytes.
  EXPECT_NE(text.find("Signature checked against this data:\n30 19 d1 38"), std::string::npos) << text;
}

// A CHUID whose issuer signs with ECDSA: a P-256 signer under a P-384 root,
// made here with the openssl program over the golden card's elements.
TEST(ChuidRecordTest, EcSignedChuidIsValidChainsAndTamperedIsInvalid) {
  const qvtest::ScratchDir scratch("qv-chuid-ec-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  // Runs a command inside the scratch directory with its output discarded, so a failure shows just
  // as a nonzero status.
  auto sh = [&](const std::string& cmd) {
    return std::system(("cd " + dir + " && (" + cmd + ") >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("openssl req -x509 -nodes -days 2 -subj '/CN=EC Root' -newkey ec -pkeyopt ec_paramgen_curve:P-384 "
               "-keyout ca.key -out ca.crt"),
            0);
  ASSERT_EQ(sh("openssl req -new -nodes -subj '/CN=EC Signer' -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
               "-keyout s.key -out s.csr && openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key -days 2 -sha384 "
               "-out s.crt"),
            0);
  const Bytes golden = fixtureBytes("piv-golden/chuid.bin");
  const Bytes head(golden.begin(), golden.begin() + kGoldenHeadSize);
  const Bytes signedContent = join({head, Bytes{0xFE, 0x00}});
  {
    // The enclosing block closes the file, and so flushes it, before openssl reads it.
    std::ofstream f(dir + "/content.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(signedContent.data()), static_cast<std::streamsize>(signedContent.size()));
  }
  // Without -nodetach the message leaves the content out, as the card's own signature does, and
  // -binary keeps openssl from changing line ends before it signs.
  ASSERT_EQ(sh("openssl cms -sign -binary -outform DER -md sha256 -in content.bin -signer s.crt -inkey s.key "
               "-out sig.p7"),
            0);
  std::ifstream f(dir + "/sig.p7", std::ios::binary);
  const Bytes signature((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(signature.empty());
  // The signature stands between the leading elements and the EDC, and both sides of it are
  // signed.
  const Bytes container = wrapped(join({head, tlv(0x3E, signature), Bytes{0xFE, 0x00}}));

  // The root was made a moment ago, so it has to be named as a trust anchor before the check for
  // the chain line to appear.
  setenv("QV_SETTING_PIV_TRUST_ANCHORS", (dir + "/ca.crt").c_str(), 1);
  bool result = false, flag = false;
  const std::string valid = verification(container, result, flag);
  EXPECT_TRUE(result);
  EXPECT_EQ(valid.find("issuer AsymmetricSignature is valid.\nSigner chains to trust anchor "), 0u)
      << valid.substr(0, 300);
  // This describes the signer's P-256 key, not the root's P-384 key.
  EXPECT_NE(valid.find(" 256 bit key length. Key algorithm ECC P-256.\n"), std::string::npos) << valid;

  // The GUID (tag 34) changed: the content is no longer the one signed.
  Bytes tampered = container;
  const Bytes guid = fromHex(kGuid);
  // The flip below turns the first GUID byte from 7b into 7a in place. Tags and lengths stay
  // valid, so the container still parses and it's the signature that fails.
  const auto at = std::search(tampered.begin(), tampered.end(), guid.begin(), guid.end());
  ASSERT_NE(at, tampered.end());
  *at ^= 0x01;
  const std::string invalid = verification(tampered, result, flag);
  unsetenv("QV_SETTING_PIV_TRUST_ANCHORS");
  EXPECT_FALSE(result);
  EXPECT_EQ(invalid.find("issuer AsymmetricSignature is invalid. "), 0u) << invalid.substr(0, 300);
}

}  // namespace
}  // namespace qv
