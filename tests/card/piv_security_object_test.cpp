/*
 * Follows a card's security object from its 0x53 container to the printed listing.
 * buildSecurityObject picks out the container map under tag BA and the signed message under tag
 * BB, but leaves lds empty; dumpSecurityObject fills lds from the signed message, or a test sets
 * it directly. dataGroupNumbers, dataGroupHash and the group listing then work on lds, so it has
 * to be set before they are of use. OpenSSL supplies independent hashes and message content to
 * compare with, and small TLV helpers build the malformed inputs.
 */
#include "engine/card/piv_security_object.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "card/fixture_data.h"
#include "card/openssl_check.h"
#include "engine/asn1/tlv.h"
#include "support/scratch_dir.h"

namespace qv {
namespace {

using Bytes = std::vector<unsigned char>;
using test::fixtureBytes;
using test::fromHex;

Bytes tlv(unsigned char tag, const Bytes& value) {
  Bytes out;
  appendTlv(out, tag, value);
  return out;
}

// buildSecurityObject looks for its tags inside this outer 0x53 element and finds nothing in the
// bare contents.
Bytes wrapped(const Bytes& content) { return tlv(0x53, content); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// LDSSecurityObject: version, SHA-256 algorithm, (group, hash) pairs.
Bytes lds(unsigned char version, std::initializer_list<std::pair<unsigned char, Bytes>> groups) {
  Bytes pairs;
  for (const auto& [group, hash] : groups) {
    // A pair is a SEQUENCE of the group number as INTEGER and the hash as OCTET STRING. Pairs keep
    // the order given, which the expected group lists rely on.
    const Bytes pair = join({tlv(0x02, {group}), tlv(0x04, hash)});
    pairs = join({pairs, tlv(0x30, pair)});
  }
  const Bytes algorithm = tlv(0x30, join({tlv(0x06, fromHex("608648016503040201")), {0x05, 0x00}}));
  // With four 32-byte hashes the pairs take 4 x 39 = 156 bytes. Adding 3 for their header, 15 for
  // the algorithm, 3 for the version and 3 for the outer header gives 180, the size of the golden
  // card's object.
  return tlv(0x30, join({tlv(0x02, {version}), algorithm, tlv(0x30, pairs)}));
}

TEST(PivSecurityObjectTest, GoldenCardNeedsItsContainer) {
  const Bytes bare = fixtureBytes("piv-golden/security-object.bin");
  ASSERT_EQ(bare.size(), 778u) << "fixture piv-golden/security-object.bin";

  std::ostringstream out;
  // Starts as the opposite of the expected result, so a call that never wrote the flag would be
  // noticed.
  bool ok = true;
  PivSecurityObject object = buildSecurityObject(bare, out, ok, 0xBB);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.str(), "Could not find tag bb in security object.");

  std::ostringstream wrappedOut;
  object = buildSecurityObject(wrapped(bare), wrappedOut, ok, 0xBB);
  EXPECT_TRUE(ok);
  EXPECT_EQ(wrappedOut.str(), "");
  // Four triples of one group byte and a two-byte container ID: 01 3000, 03 6030, 02 6010, 04
  // 3001. The printed lines keep this order and are not sorted by group.
  EXPECT_EQ(object.mapping, fromHex("013000036030026010043001"));
  EXPECT_EQ(object.container.size(), 0x2F6u);
  EXPECT_EQ(object.container[0], 0x30);
  EXPECT_TRUE(object.lds.empty());

  std::ostringstream mapping;
  printContainerMapping(object, mapping);
  EXPECT_EQ(mapping.str(),
            "Group 1 is 3000 Chuid\nGroup 3 is 6030 Facial image\nGroup 2 is 6010 Fingerprints 378\n"
            "Group 4 is 3001 Printed Info\n\n");
}

// The card's hashes are SHA-256 over its objects as stored.
TEST(PivSecurityObjectTest, GoldenDataGroupHashesAreTheCardObjects) {
  std::ostringstream out;
  bool ok = false;
  PivSecurityObject object = buildSecurityObject(wrapped(fixtureBytes("piv-golden/security-object.bin")), out, ok);
  ASSERT_TRUE(ok);
  // Building does not extract the LDS object, so OpenSSL does it here, which keeps the hash checks
  // independent of the reader's own extraction.
  object.lds = test::cmsContent(object.container);
  ASSERT_EQ(object.lds.size(), 180u);
  EXPECT_EQ(object.dataGroupNumbers(), (std::vector<int>{1, 3, 2, 4}));
  const struct {
    int group;
    const char* file;
  } groups[] = {{1, "chuid.bin"}, {2, "fingerprints.bin"}, {3, "face.bin"}, {4, "printed-information.bin"}};
  for (const auto& g : groups) {
    const Bytes file = fixtureBytes(std::string("piv-golden/") + g.file);
    ASSERT_FALSE(file.empty()) << g.file;
    Bytes hash;
    EXPECT_TRUE(object.dataGroupHash(hash, g.group)) << g.group;
    EXPECT_EQ(hash, test::sha256(file)) << g.file;
  }
  Bytes hash;
  EXPECT_FALSE(object.dataGroupHash(hash, 5));
}

// Version 1 yields no groups, nor does an object that ends after its version. The 990-byte hash
// brings the object to 1,027 bytes, and then even group 1, which stands before the hash, is not
// listed. In the cut case the lengths promise more than the 13 bytes present, but group 5 is
// complete and is still reported.
TEST(PivSecurityObjectTest, LdsWalkLimits) {
  const Bytes h1(32, 0x11), h2(20, 0x22);
  const struct {
    const char* name;
    Bytes lds;
    std::vector<int> groups;
  } cases[] = {
      {"version 0", lds(0, {{1, h1}, {7, h2}}), {1, 7}},
      {"version 1", lds(1, {{1, h1}}), {}},
      {"too short", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, {}},
      {"too long", lds(0, {{1, Bytes(990, 0)}}), {}},
      {"empty", Bytes{}, {}},
      {"cut short", Bytes{0x30, 0x40, 0x02, 0x01, 0x00, 0x30, 0x30, 0x02, 0x01, 0x05, 0x04, 0x20, 0x01}, {5}},
  };
  for (const auto& c : cases) {
    PivSecurityObject object;
    object.lds = c.lds;
    EXPECT_EQ(object.dataGroupNumbers(), c.groups) << c.name;
  }
}

TEST(PivSecurityObjectTest, HashMustFollowItsGroup) {
  PivSecurityObject object;
  // Group 2 is followed by a NULL, then group 3 by its hash.
  const Bytes pairs = join({tlv(0x30, join({tlv(0x02, {2}), {0x05, 0x00}})),
                            tlv(0x30, join({tlv(0x02, {3}), tlv(0x04, Bytes(32, 0x33))})),
                            tlv(0x30, join({tlv(0x02, {4}), tlv(0x04, Bytes(105, 0x44))}))});
  // The algorithm is left out on purpose of the layout here, and the walk still finds group 3. For
  // group 2 the search must fail at the NULL and not run on to the hash that belongs to group 3.
  object.lds = tlv(0x30, join({tlv(0x02, {0}), tlv(0x30, pairs)}));
  Bytes hash{0xEE};
  EXPECT_FALSE(object.dataGroupHash(hash, 2));
  EXPECT_EQ(hash, Bytes{0xEE}) << "untouched when not found";
  EXPECT_TRUE(object.dataGroupHash(hash, 3));
  EXPECT_EQ(hash, Bytes(32, 0x33));
  EXPECT_FALSE(object.dataGroupHash(hash, 4)) << "a hash over 104 bytes is not taken";
}

TEST(PivSecurityObjectTest, MappingTriplesAndNames) {
  PivSecurityObject object;
  // The ID is read high byte first and printed without leading zeros, so 01 01 becomes 101. The
  // single 03 at the end is no full triple and prints nothing.
  object.mapping = fromHex(
      "010101"
      "05DB00"
      "091234"
      "03");
  std::ostringstream out;
  printContainerMapping(object, out);
  EXPECT_EQ(out.str(), "Group 1 is 101 PIV Auth Cert\nGroup 5 is db00 CCC\nGroup 9 is 1234 Unknown value \n\n");

  const struct {
    int id;
    const char* name;
  } names[] = {{0x0100, "Dig Sign Cert"},  {0x0102, "Key Manage Cert"}, {0x0500, "Card Auth Cert"},
               {0x3002, "Unsigned chuid"}, {0x9000, "Security Object"}, {0x6010, "Fingerprints 378"},
               {0x0000, "Unknown value "}};
  for (const auto& n : names) {
    std::ostringstream name;
    containerName(n.id, name);
    EXPECT_EQ(name.str(), n.name);
  }
}

TEST(PivSecurityObjectTest, MissingMapIsNoError) {
  // The map is optional, whereas the signed message is required: without tag BB the build fails.
  const Bytes container = wrapped(join({tlv(0xBB, {0x30, 0x00}), {0xFE, 0x00}}));
  std::ostringstream out;
  bool ok = false;
  PivSecurityObject object = buildSecurityObject(container, out, ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(object.mapping.empty());
  EXPECT_EQ(object.container, (Bytes{0x30, 0x00}));
}

// A value over the 100,000 bytes taken is named with its tag, not taken
// for a missing one.
TEST(PivSecurityObjectTest, ValueOverTheWorkBufferIsNotTaken) {
  // One byte over the limit is the smallest size that must be refused. An oversized map only costs
  // the map, while an oversized signed message fails the build.
  const std::size_t over = PivSecurityObject::kValueCapacity + 1;
  const struct {
    const char* name;
    Bytes container;
    bool ok;
    std::string out;
  } cases[] = {
      {"signed message", wrapped(tlv(0xBB, Bytes(over, 0x30))), false,
       "Tag bb of the security object holds 100001 bytes, more than the 100000 bytes taken."},
      {"map", wrapped(join({tlv(0xBA, Bytes(over, 0x01)), tlv(0xBB, {0x30, 0x00})})), true,
       "Tag ba of the security object holds 100001 bytes, more than the 100000 bytes taken; the map is left out.\n"},
      {"missing signed message", wrapped(tlv(0xBA, {0x01, 0x30, 0x00})), false,
       "Could not find tag bb in security object."},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    bool ok = !c.ok;
    const PivSecurityObject object = buildSecurityObject(c.container, out, ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    // This also holds for the last case, where a map is present but the signed message is not: a
    // failed build hands back no map.
    EXPECT_TRUE(object.mapping.empty()) << c.name;
  }
}

// The line break comes before the 25th byte, not after the 24th, so a full last line has none.
// Bytes that are all printable appear as quoted text instead.
TEST(PivSecurityObjectTest, Hex24) {
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += "ab ";
  std::ostringstream out;
  dumpHex24(Bytes(25, 0xAB), out);
  EXPECT_EQ(out.str(), expected + "\nab ");
  std::ostringstream text;
  dumpHex24(Bytes{'A', '1'}, text);
  EXPECT_EQ(text.str(), "\"A1\" ");
}

TEST(PivSecurityObjectTest, ListingExtractsTheLdsObjectOnce) {
  std::ostringstream out;
  bool ok = false;
  PivSecurityObject object = buildSecurityObject(wrapped(fixtureBytes("piv-golden/security-object.bin")), out, ok);
  ASSERT_TRUE(ok);
  std::ostringstream first, second;
  // The first listing fills lds as a side effect. The second finds it there and opens directly
  // with the size line, which the match at position 0 proves.
  dumpSecurityObject(first, object);
  EXPECT_EQ(object.lds, test::cmsContent(object.container));
  // The signer is not inside, so the reader's listing is kept.
  EXPECT_NE(first.str().find("0 certificates included."), std::string::npos) << first.str().substr(0, 300);
  dumpSecurityObject(second, object);
  // The size 758 is 0x2F6, that of the signed message. The bytes 30 81 b1 open the LDS object: a
  // 3-byte header and 177 bytes of content, 180 in all.
  EXPECT_EQ(second.str().find("Security Object of size 758 = \nPIV security object\nLDS Security Object\n30 81 b1 "),
            0u)
      << second.str().substr(0, 300);
  EXPECT_NE(second.str().find("Group 4 has hash of b6 e8 36 05"), std::string::npos);
}

TEST(PivSecurityObjectTest, ListingOfWhatIsNoSignedMessage) {
  std::ostringstream out;
  bool ok = false;
  PivSecurityObject object = buildSecurityObject(wrapped(tlv(0xBB, {1, 2, 3})), out, ok);
  // Building only separates the tags, so three meaningless bytes pass. The failure shows up in the
  // listing, as a CryptMsg message and an empty dump.
  ASSERT_TRUE(ok);
  std::ostringstream listing;
  dumpSecurityObject(listing, object);
  EXPECT_TRUE(object.lds.empty());
  EXPECT_NE(listing.str().find("CryptMsg"), std::string::npos) << listing.str();
  EXPECT_NE(listing.str().find("LDS Security Object\n\"\" \n\n\n"), std::string::npos) << listing.str();
  EXPECT_EQ(listing.str().find("Group"), std::string::npos);
}

// A security object whose issuer signs with ECDSA: the golden card's LDS
// object signed again by a P-256 signer with openssl. Its content is read
// and the groups listed; the reader's listing, kept for messages that fail,
// is not there.
TEST(PivSecurityObjectTest, EcdsaSignedObjectIsListed) {
  std::ostringstream out;
  bool ok = false;
  PivSecurityObject golden = buildSecurityObject(wrapped(fixtureBytes("piv-golden/security-object.bin")), out, ok);
  ASSERT_TRUE(ok);
  const Bytes ldsObject = test::cmsContent(golden.container);
  ASSERT_EQ(ldsObject.size(), 180u);

  const qvtest::ScratchDir scratch("qv-so-ec-");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  const std::string& dir = scratch.str();
  {
    // The inner block closes the file, so its content is on disk before openssl reads it.
    std::ofstream f(dir + "/lds.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(ldsObject.data()), static_cast<std::streamsize>(ldsObject.size()));
  }
  // The option -nodetach keeps the LDS object inside the message, where the listing must find it,
  // and -binary stops openssl from converting line ends in it. The && chain makes a failure of
  // either openssl call show in the exit status.
  const std::string cmd = "cd " + dir +
                          " && (openssl req -x509 -nodes -days 2 -subj /CN=SO -newkey ec -pkeyopt "
                          "ec_paramgen_curve:P-256 -keyout k.pem -out c.pem && openssl cms -sign -binary -nodetach "
                          "-md sha256 -econtent_type 2.23.136.1.1.1 -outform DER -in lds.bin -signer c.pem -inkey "
                          "k.pem -out so.p7) >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir + "/so.p7", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes message((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(message.empty());

  // The golden map goes with the new message. As the signed content is unchanged, group 4 must
  // show the same hash as on the golden card.
  PivSecurityObject object =
      buildSecurityObject(wrapped(join({tlv(0xBA, golden.mapping), tlv(0xBB, message), tlv(0xFE, {})})), out, ok);
  ASSERT_TRUE(ok) << out.str();
  std::ostringstream listing;
  dumpSecurityObject(listing, object);
  const std::string text = listing.str();
  EXPECT_EQ(object.lds, ldsObject);
  EXPECT_EQ(text.find("certificates included."), std::string::npos) << text;
  EXPECT_NE(text.find("Group 4 has hash of b6 e8 36 05"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
