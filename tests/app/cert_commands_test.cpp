/*
 * Drives the window's certificate commands the way a user would: a test fills the CERT, IN or key
 * boxes, runs a command id, then reads the output box and whichever boxes or files the command
 * changed. Results are checked against the openssl tool, or against certificates built here with
 * libcrypto when the tool is not a handy source. Boxes keep their contents from one command to the
 * next within a test, so many steps rely on what an earlier step left there and cannot be
 * reordered freely. Scratch files go in the fixture's dir.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/command_ids.h"
#include "key_fixture.h"

namespace {

// The macro must expand to a string literal, because it is joined to the next literal at compile
// time. The trailing slash lets callers append a bare file name.
const std::string kGolden = QV_FIXTURES_DIR "/piv-golden/";

// DER of a certificate for `key`, signed by `signer`, named `commonName`.
qv::ByteVector certificateFor(EVP_PKEY* key, EVP_PKEY* signer, const std::string& commonName = "Key Holder") {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 86400 seconds, one day.
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  // The length is passed explicitly so that a NUL inside commonName is kept; a length of -1 would
  // make OpenSSL stop at the first NUL.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  // The issuer is the certificate's own subject whoever signs, so the name looks self-issued even
  // when signer and key differ.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_GT(X509_sign(x, signer, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  const int n = i2d_X509(x, &der);
  // i2d_X509 returns a negative number on failure; the clamp turns that into an empty vector
  // instead of a backwards range.
  qv::ByteVector out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// An RSA public key of `bits` bits, modulus random (no private key needed).
EVP_PKEY* rsaPublicKey(int bits, qv::ByteVector& modulus) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  // Forcing the top bit to one makes the modulus exactly `bits` long, so 8192 bits always fill
  // 1024 bytes and the blob size is predictable. A real RSA modulus is odd, hence the bottom bit.
  BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_set_word(e, 65537);
  // BN_bn2bin writes big-endian with no leading zeros, so the vector must already have exactly
  // BN_num_bytes bytes.
  modulus.assign(static_cast<std::size_t>(BN_num_bytes(n)), 0);
  BN_bn2bin(n, modulus.data());
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to n and e until this call, so they are freed only afterwards.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // Only the public half is imported, so the result can go into a certificate but cannot sign one.
  // The caller owns the returned key and frees it with EVP_PKEY_free.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return key;
}

class CertCommandsTest : public KeyWindowTest {
 protected:
  // DER of a PEM certificate file (text before the block allowed).
  qv::ByteVector derOf(const std::string& pemPath) {
    return asBytes(openssl({"x509", "-in", pemPath, "-outform", "DER"}));
  }
  // Converts box contents to PEM for openssl commands that want a file: "self.pem" leaves the
  // input in self.pem.der and the result in self.pem. A second call with the same name overwrites
  // both.
  std::string pemFile(const std::string& name, const qv::ByteVector& der) {
    const std::string path = (dir / name).string();
    openssl({"x509", "-inform", "DER", "-in", file(name + ".der", der), "-out", path});
    return path;
  }
  // Reads in binary so DER bytes arrive unchanged. A file that cannot be opened gives an empty
  // string, not an error.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // OpenSSL's check of a certificate that is its own trust anchor, its
  // self-signature included.
  std::string verifySelfSigned(const qv::ByteVector& der) {
    // The one file is both the anchor and the certificate under test. OpenSSL does not check a
    // root's own signature unless told to, and -partial_chain accepts an anchor that is not marked
    // as a CA. Success prints the path followed by ": OK", which is what callers compare with.
    const std::string pem = pemFile("self.pem", der);
    return openssl({"verify", "-partial_chain", "-check_ss_sig", "-CAfile", pem, pem});
  }
};

TEST_F(CertCommandsTest, GeneratedSelfSignedCertificateIsOneOpensslAccepts) {
  command(cmd::generateSelfSignedCert);
  // A 1024-bit public blob is 20 bytes of header and 128 of modulus. The private blob adds five
  // 64-byte values (the primes, two exponents and the coefficient) and a 128-byte private
  // exponent: 20 + 128 + 320 + 128 = 596.
  EXPECT_EQ(bytes(vekt::kPubKey).size(), 148u);
  EXPECT_EQ(bytes(vekt::kPrivKey).size(), 596u);
  const qv::ByteVector der = bytes(vekt::kCert);
  // Everything below needs the certificate, so the test stops here if there is none and prints the
  // output box, where the command reports its errors.
  ASSERT_FALSE(der.empty()) << text(vekt::kOutDat);
  EXPECT_EQ(asString(der), contents((dir / "newcert.cer").string()));
  // The exact mode is checked: read and write for the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(dir / "newcert.cer").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string listing = text(vekt::kOutDat);
  EXPECT_NE(listing.find(" Cert ver 3, serial= 12 34 56 78 \r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1024 bit key length.\r\n"), std::string::npos) << listing;

  EXPECT_EQ(verifySelfSigned(der), (dir / "self.pem").string() + ": OK\n");
  const std::string names = openssl(
      {"x509", "-inform", "DER", "-in", file("c.der", der), "-noout", "-subject", "-issuer", "-nameopt", "compat"});
  EXPECT_NE(names.find("CN=FirstName LastName"), std::string::npos) << names;
  // Cut off the subject, which is printed first, so that the parts below can only match in the
  // issuer.
  const std::string issuer = names.substr(names.find("issuer="));
  for (const char* part : {"CN=CertIssuer", "OU=PKI", "OU=Org", "O=Division", "C=US"})
    EXPECT_NE(issuer.find(part), std::string::npos) << part << " in " << issuer;
  // The public key in PUBKEY is the certificate's.
  EXPECT_EQ(openssl({"x509", "-inform", "DER", "-in", file("c.der", der), "-noout", "-modulus"}),
            openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", file("pub.blob", bytes(vekt::kPubKey)), "-noout",
                     "-modulus"}));
}

TEST_F(CertCommandsTest, CertificateFromAPeerMadeKeyPair) {
  openssl({"genrsa", "-out", (dir / "k.pem").string(), "1024"});
  // Key blobs made by openssl rather than by the program show that the command accepts keys it did
  // not generate.
  setBytes(vekt::kPrivKey, asBytes(openssl({"rsa", "-in", (dir / "k.pem").string(), "-outform", "MSBLOB"})));
  setBytes(vekt::kPubKey, asBytes(openssl({"rsa", "-in", (dir / "k.pem").string(), "-pubout", "-outform", "MSBLOB"})));
  command(cmd::generateCertFromKeys);
  const qv::ByteVector der = bytes(vekt::kCert);
  ASSERT_FALSE(der.empty()) << text(vekt::kOutDat);
  EXPECT_EQ(verifySelfSigned(der), (dir / "self.pem").string() + ": OK\n");

  setText(vekt::kPubKey, "");
  command(cmd::generateCertFromKeys);
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // this prefix. The system's own wording after it is left open.
  EXPECT_EQ(text(vekt::kOutDat).rfind("Error fetching public key: ", 0), 0u) << text(vekt::kOutDat);
}

TEST_F(CertCommandsTest, VerifyOneCertificateWithAnother) {
  command(cmd::generateSelfSignedCert);
  // With the self-signed certificate in both boxes, the signer and the signed are the same.
  setBytes(vekt::kInDat, bytes(vekt::kCert));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] signed the cert in [IN].\r\n");

  // CERT still holds the generated certificate, which has nothing to do with this one.
  setBytes(vekt::kInDat, derOf(kGolden + "piv-auth.crt"));
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] did not sign the cert in [IN].\r\n");

  // The PIV signing CA did sign the card's certificate.
  setBytes(vekt::kCert, derOf(QV_FIXTURES_DIR "/piv-ca/signing-ca.crt"));
  // IN is unchanged from the step before; only the signer was replaced, so the answer must flip.
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat), "Cert in [CERT] signed the cert in [IN].\r\n");

  setText(vekt::kInDat, "");
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [IN].\r\n", 0), 0u);
  // The fixed first line is 37 characters with its line end, so more than 40 means that further
  // text came after it.
  EXPECT_GT(text(vekt::kOutDat).size(), 40u) << "the system's report follows";
  // The system's text keeps one line end: no CR shown before it.
  EXPECT_EQ(text(vekt::kOutDat).find('\r', text(vekt::kOutDat).size() - 2), text(vekt::kOutDat).size() - 2);
  EXPECT_EQ(text(vekt::kOutDat).find("\r\r"), std::string::npos) << text(vekt::kOutDat);

  // IN is still empty here, so both boxes are bad; the message shows that CERT is the one
  // reported.
  setText(vekt::kCert, "not hex");
  command(cmd::verifyCert);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [CERT].\r\n", 0), 0u);
}

// A certificate file that cannot be written is named, with the reason; the
// certificate is in CERT all the same.
TEST_F(CertCommandsTest, ANewCertFileThatCannotBeWrittenSaysWhy) {
  // A directory in the file's place makes the write fail even for root, which a read-only
  // permission would not.
  std::filesystem::create_directory(dir / "newcert.cer");
  command(cmd::generateSelfSignedCert);
  EXPECT_FALSE(bytes(vekt::kCert).empty());
  EXPECT_NE(text(vekt::kOutDat).find("Could not write newcert.cer in the current folder: Is a directory\r\n"),
            std::string::npos)
      << text(vekt::kOutDat);
}

TEST_F(CertCommandsTest, DecodeFromTheBoxAndFromAFile) {
  const qv::ByteVector der = derOf(kGolden + "piv-auth.crt");
  setBytes(vekt::kInDat, der);
  command(cmd::decodeCertBox);
  // Kept as the reference: decoding the same bytes from a file must give exactly this text.
  const std::string listing = text(vekt::kOutDat);
  EXPECT_EQ(listing.rfind(" IssuerName= ", 0), 0u) << listing;
  EXPECT_NE(listing.find("SubjectName= "), std::string::npos);
  EXPECT_NE(listing.find(" 2048 bit key length."), std::string::npos);

  // The answer has to be queued before the command runs, because the command asks for the file
  // while it is running.
  qv::ui::test::answerNextFileDialog(file("auth.cer", der));
  command(cmd::decodeCertFile);
  EXPECT_EQ(text(vekt::kOutDat), listing);
  const auto shown = qv::ui::test::shownDialogs();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, "open");

  // An empty box gets a message of its own. The second input is well-formed DER, a SEQUENCE
  // holding the INTEGER 5, so it fails for not being a certificate rather than for broken
  // encoding.
  const struct {
    std::string in, out;
  } cases[] = {{"", "No Certificate in [IN]."}, {"30 03 02 01 05", "Invalid certificate format.\r\n"}};
  for (const auto& c : cases) {
    setText(vekt::kInDat, c.in);
    command(cmd::decodeCertBox);
    EXPECT_EQ(text(vekt::kOutDat), c.out);
  }

  // nullopt plays the user cancelling the dialog.
  qv::ui::test::answerNextFileDialog(std::nullopt);
  command(cmd::decodeCertFile);
  EXPECT_EQ(text(vekt::kOutDat), ".cer file selection canceled.");

  const std::string missing = (dir / "missing.cer").string();
  qv::ui::test::answerNextFileDialog(missing);
  command(cmd::decodeCertFile);
  // An unreadable file does not end the command at once: the read error comes first, then the
  // decoding of no data fails as well.
  EXPECT_EQ(text(vekt::kOutDat), "Could not fetch any data from " + missing + "\r\nInvalid certificate format.\r\n");
}

// The card-auth certificate's subject is a FASC-N of 50 hex digits and three
// more parts; its extensions list 20-byte key identifiers as hex lines.
TEST_F(CertCommandsTest, CertificateListingsShowWholeNamesAndOneLineEndEach) {
  const qv::ByteVector der = derOf(kGolden + "card-auth.crt");
  // Wraps the certificate as a tag, a long-form length and the value. 0x82 says two length bytes
  // follow, high byte first: 1300 bytes would give 05 14. This form fits sizes up to 65535.
  qv::ByteVector pivObject = {0x70, 0x82, static_cast<unsigned char>(der.size() >> 8),
                              static_cast<unsigned char>(der.size())};
  pivObject.insert(pivObject.end(), der.begin(), der.end());
  pivObject.insert(pivObject.end(), {0x71, 0x01, 0x00});
  // Ends with the line end on purpose, so a name cut short or followed by stray characters does
  // not match.
  const std::string subject =
      " SubjectName= C=US, O=U.S. Government, OU=ICAM Test Cards, "
      "SERIALNUMBER=D13810D828AB6C10C339E5A1685A08C92ADE0A6184E739C3E7\r\n";
  // Each command reads its own box. Order matters too: addToMyStore comes before viewMyStore, so
  // the certificate has been added by the time the store is viewed.
  const struct {
    unsigned id;
    int box;
    qv::ByteVector in;
  } cases[] = {{cmd::decodeCertBox, vekt::kInDat, der},
               {cmd::addToMyStore, vekt::kCert, der},
               {cmd::viewMyStore, vekt::kInDat, der},
               {cmd::certificateObject, vekt::kInDat, pivObject}};
  for (const auto& c : cases) {
    setBytes(c.box, c.in);
    command(c.id);
    const std::string listing = text(vekt::kOutDat);
    EXPECT_NE(listing.find(subject), std::string::npos) << c.id << "\n" << listing;
    EXPECT_NE(listing.find("\r\n"), std::string::npos) << c.id;
    EXPECT_EQ(listing.find("\r\r"), std::string::npos) << c.id << "\n" << listing;
  }
}

TEST_F(CertCommandsTest, PublicKeyOfACertificateAsOpensslSeesIt) {
  const qv::ByteVector der = derOf(kGolden + "key-mgmt.crt");
  // The second argument is fed to the first command as its input: x509 extracts the public key as
  // PEM and rsa turns it into a blob. Comparisons start at byte 8, past the blob header that
  // carries the algorithm id.
  const std::string expected = openssl({"rsa", "-pubin", "-outform", "MSBLOB"},
                                       openssl({"x509", "-in", kGolden + "key-mgmt.crt", "-pubkey", "-noout"}));
  setBytes(vekt::kCert, der);
  command(cmd::publicKeyFromCert);
  // The blob's key material agrees, whatever its key algorithm id says.
  EXPECT_EQ(asString(bytes(vekt::kPubKey)).substr(8), expected.substr(8));

  // Emptied so that the result of the previous command cannot pass for this one's.
  setText(vekt::kPubKey, "");
  qv::ui::test::answerNextFileDialog(file("km.cer", der));
  command(cmd::publicKeyFromCertFile);
  EXPECT_EQ(asString(bytes(vekt::kPubKey)).substr(8), expected.substr(8)) << text(vekt::kOutDat);

  // A marker text: if it is still there afterwards, the failed command did not touch the box.
  setText(vekt::kPubKey, "kept");
  qv::ui::test::answerNextFileDialog(file("junk.cer", qv::ByteVector{1, 2, 3}));
  command(cmd::publicKeyFromCertFile);
  EXPECT_EQ(text(vekt::kPubKey), "kept");
  EXPECT_NE(text(vekt::kOutDat).find("CertCreateCertificateContext() failed "), std::string::npos)
      << text(vekt::kOutDat);
}

// Each command imports the exchange key into the program's container; the
// file is written once, not again by every command.
TEST_F(CertCommandsTest, CommandsLeaveTheSharedContainerFileAsItIs) {
  setBytes(vekt::kInDat, derOf(kGolden + "piv-auth.crt"));
  // The first command creates the container file if needed; only what later commands do to it is
  // measured.
  command(cmd::decodeCertBox);
  const std::filesystem::path file = dir / "containers" / "Quorvelan%20shared.key";
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) command(cmd::decodeCertBox);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // A file replaced through a temporary and a rename gets a different inode, so an equal number
  // shows the same file is still in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(CertCommandsTest, PublicKeyOfALargeOrNonRsaKey) {
  // Used twice: it signs the certificate of the large key, which has no private half to sign with,
  // and then serves as the non-RSA key itself.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  qv::ByteVector modulus;
  EVP_PKEY* big = rsaPublicKey(8192, modulus);
  ASSERT_NE(big, nullptr);

  // An 8192-bit key's blob is 20 bytes of header and 1024 of modulus.
  setBytes(vekt::kCert, certificateFor(big, ec));
  command(cmd::publicKeyFromCert);
  const qv::ByteVector blob = bytes(vekt::kPubKey);
  // Must stop the test on a wrong size, since the next line steps 20 bytes into the blob.
  ASSERT_EQ(blob.size(), 20u + 1024u) << text(vekt::kOutDat);
  // The blob stores the modulus little-endian while rsaPublicKey returns it big-endian, hence the
  // reversal.
  EXPECT_EQ(qv::ByteVector(blob.begin() + 20, blob.end()), reversedBytes(modulus));

  // An EC key has no RSA blob: said, and PUBKEY stays.
  setBytes(vekt::kCert, certificateFor(ec, ec));
  setText(vekt::kPubKey, "kept");
  command(cmd::publicKeyFromCert);
  EXPECT_EQ(text(vekt::kPubKey), "kept");
  EXPECT_EQ(text(vekt::kOutDat), "The certificate's key is ECC P-256, not RSA: it has no PUBLICKEYBLOB.\r\n");
  EVP_PKEY_free(big);
  EVP_PKEY_free(ec);
}

// An EC certificate has no public-key blob: the box stays as it was and the
// output says why.
TEST_F(CertCommandsTest, EcKeyIsToldApartFromAFailure) {
  const std::string cert = (dir / "ec.pem").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes", "-keyout",
           (dir / "ec.key").string(), "-subj", "/CN=EC", "-days", "2", "-out", cert});
  setBytes(vekt::kCert, derOf(cert));
  setText(vekt::kPubKey, "kept");
  command(cmd::publicKeyFromCert);
  EXPECT_EQ(text(vekt::kPubKey), "kept");
  EXPECT_EQ(text(vekt::kOutDat), "The certificate's key is ECC P-384, not RSA: it has no PUBLICKEYBLOB.\r\n");
}

TEST_F(CertCommandsTest, CmsEncryptionOpensslDecrypts) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "k.pem").string(), "-subj",
           "/CN=Recipient", "-days", "2", "-out", (dir / "c.pem").string()});
  setBytes(vekt::kCert, derOf((dir / "c.pem").string()));
  const qv::ByteVector data = patternBytes(5000);
  setBytes(vekt::kInDat, data);
  command(cmd::cmsEncrypt);
  const qv::ByteVector message = bytes(vekt::kOutDat);
  // The message carries the whole encrypted content plus the recipient data, so it must be longer
  // than the input; an error text in the box would be far shorter.
  ASSERT_GT(message.size(), data.size()) << text(vekt::kOutDat);
  EXPECT_EQ(openssl({"cms", "-decrypt", "-inform", "DER", "-in", file("m.der", message), "-recip",
                     (dir / "c.pem").string(), "-inkey", (dir / "k.pem").string()}),
            asString(data));

  // IN still holds valid data, so only the missing certificate can cause the refusal.
  setText(vekt::kCert, "");
  command(cmd::cmsEncrypt);
  EXPECT_EQ(text(vekt::kOutDat).rfind("Invalid certificate format in [CERT].\r\n", 0), 0u);
}

TEST_F(CertCommandsTest, CertificateBoxesPastTheBufferAreRefused) {
  // One byte over the limit. The bytes are no certificate either, so the size message also shows
  // that the length is checked before the contents.
  setBytes(vekt::kCert, qv::ByteVector(10001, 0x30));
  command(cmd::publicKeyFromCert);
  EXPECT_EQ(text(vekt::kOutDat),
            "CERT holds 10001 bytes, more than the 10000 bytes this command takes; nothing was done.");
}

// A name with a stray NUL byte reaches the listings whole: the NUL shown as
// \x00, the rest of the listing after it, and no NUL left for the box to
// stop at or replace.
TEST_F(CertCommandsTest, ANulInACertificateNameIsShownNotWhereTheListingStops) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  // The length 10 counts 3 letters, the NUL and 6 letters; without it the string would end at
  // "Nul".
  const qv::ByteVector der = certificateFor(key, key, std::string("Nul\0Holder", 10));
  const std::string keyPem = (dir / "nul.key").string();
  BIO* out = BIO_new_file(keyPem.c_str(), "w");
  // Written without a cipher, so the openssl tool can read the key without asking for a
  // passphrase.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  // Freeing the BIO flushes and closes the file, which must happen before openssl reads it below.
  BIO_free(out);
  EVP_PKEY_free(key);
  // A message signed by it, carrying it: its listing names it.
  const qv::ByteVector message = asBytes(openssl(
      {"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-signer", pemFile("nul", der), "-inkey", keyPem},
      "content"));
  const struct {
    unsigned id;
    int box;
    qv::ByteVector in;
  } cases[] = {{cmd::decodeCertBox, vekt::kInDat, der},
               {cmd::addToMyStore, vekt::kCert, der},
               {cmd::viewMyStore, vekt::kInDat, der},
               {cmd::decodeSignedMessage, vekt::kInDat, message}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    setBytes(c.box, c.in);
    // Cleared for each case so that a message left by an earlier command is not taken for this
    // one's.
    statusBarText("");
    command(c.id);
    const std::string listing = text(vekt::kOutDat);
    // The doubled backslash makes this the four visible characters \x00, not a NUL byte.
    EXPECT_NE(listing.find("CN=Nul\\x00Holder"), std::string::npos) << listing;
    EXPECT_NE(listing.find("NotAfter"), std::string::npos) << "what follows the name is there\n" << listing;
    EXPECT_EQ(status().find("NUL byte"), std::string::npos) << status();
  }
}

// The trust line names the anchor a signer chains to, a NUL in its name shown.
TEST_F(CertCommandsTest, ANulInATrustAnchorsNameIsShownInTheTrustLine) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* ca = X509_new();
  X509_set_version(ca, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(ca), 9);
  X509_gmtime_adj(X509_getm_notBefore(ca), 0);
  X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
  const std::string caName("Nul\0Anchor", 10);
  X509_NAME* name = X509_get_subject_name(ca);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(caName.data()),
                             static_cast<int>(caName.size()), -1, 0);
  X509_set_issuer_name(ca, name);
  X509_set_pubkey(ca, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, ca, nullptr, nullptr, 0);
  // Chain building accepts an issuer only if it is marked as a CA and its key usage allows signing
  // certificates.
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "critical,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(ca, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the name, key and extensions; a later change
  // would invalidate it.
  ASSERT_GT(X509_sign(ca, key, EVP_sha256()), 0);
  const std::string caPem = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
  BIO* out = BIO_new_file(caPem.c_str(), "w");
  PEM_write_bio_X509(out, ca);
  BIO_free(out);
  out = BIO_new_file(caKey.c_str(), "w");
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  X509_free(ca);
  EVP_PKEY_free(key);
  const std::string leaf = (dir / "leaf.pem").string(), leafKey = (dir / "leaf.key").string();
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", leafKey, "-subj", "/CN=Leaf", "-out",
           (dir / "leaf.csr").string()});
  // The leaf takes its issuer name from the CA certificate, NUL included, which is how the two are
  // matched.
  openssl({"x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", caPem, "-CAkey", caKey, "-CAcreateserial",
           "-days", "1", "-out", leaf});
  // The signer's certificate is embedded in the message but the CA is not, so the anchor has to
  // come from the setting below.
  setBytes(
      vekt::kInDat,
      asBytes(openssl({"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-signer", leaf, "-inkey", leafKey},
                      "content")));
  // Must be set before the command runs. It is removed straight after, ahead of the checks, so
  // other tests in this process do not inherit the anchor.
  setenv("QV_SETTING_PIV_TRUST_ANCHORS", caPem.c_str(), 1);
  statusBarText("");
  command(cmd::verifyMessageCertInside);
  unsetenv("QV_SETTING_PIV_TRUST_ANCHORS");
  const std::string listing = text(vekt::kOutDat);
  EXPECT_NE(listing.find("Signer chains to trust anchor CN=Nul\\x00Anchor.\r\n"), std::string::npos) << listing;
  EXPECT_EQ(status().find("NUL byte"), std::string::npos) << status();
}

}  // namespace
