/*
 * Exercises hashing and RSA signing through the CryptoAPI calls and checks the results against
 * known digests and OpenSSL. Each test starts with a new CRYPT_VERIFYCONTEXT context in prov_.
 * hashOf() creates a hash and feeds it, and sign() and verify() build on that. sign() picks its
 * key from prov_ by key spec, so a key must have been generated or imported there first, while
 * verify() takes a key handle.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "advapi32_crypt/crypt_fixture.h"

using namespace cryptfix;

namespace {

class CryptHashes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override { CryptReleaseContext(prov_, 0); }

  // The caller owns the returned handle and destroys it. The hash is still open, so more data can
  // be added.
  HCRYPTHASH hashOf(ALG_ID alg, const Bytes& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
    EXPECT_TRUE(CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    return h;
  }
  // Signs with the container's key of `spec`; little-endian as returned.
  Bytes sign(ALG_ID alg, const Bytes& data, DWORD spec, DWORD flags) {
    HCRYPTHASH h = hashOf(alg, data);
    // 600 bytes is ample for the 64- and 128-byte signatures made here; len comes back as the real
    // size.
    Bytes sig(600);
    DWORD len = static_cast<DWORD>(sig.size());
    EXPECT_TRUE(CryptSignHashA(h, spec, nullptr, flags, sig.data(), &len)) << std::hex << GetLastError();
    sig.resize(len);
    CryptDestroyHash(h);
    return sig;
  }
  BOOL verify(ALG_ID alg, const Bytes& data, const Bytes& sig, HCRYPTKEY key, DWORD flags) {
    HCRYPTHASH h = hashOf(alg, data);
    BOOL ok = CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, flags);
    // Destroying the hash may change the last error, so the verification's own error is saved and
    // put back for the caller to check.
    DWORD e = GetLastError();
    CryptDestroyHash(h);
    SetLastError(e);
    return ok;
  }
  HCRYPTPROV prov_ = 0;
};

TEST_F(CryptHashes, KnownDigestsAndParameters) {
  struct Case {
    ALG_ID alg;
    const char* digest;  // of "abc"
  } cases[] = {
      {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    // The message goes in as \"ab\" and then \"c\", so the digest also shows that separate calls
    // add up to one message.
    HCRYPTHASH h = hashOf(c.alg, {'a', 'b'});
    const BYTE last = 'c';
    ASSERT_TRUE(CryptHashData(h, &last, 1, 0));
    DWORD v = 0, len = 4;
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&v), &len, 0));
    EXPECT_EQ(v, c.alg);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&v), &len, 0));
    // The size is in bytes and the expected text in hex digits: for SHA-1, 20 * 2 = 40.
    EXPECT_EQ(v * 2, std::strlen(c.digest));
    // One byte too few must fail with ERROR_MORE_DATA and report the needed size in len, which the
    // successful read below then reuses.
    Bytes value(v - 1);
    len = v - 1;
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &len, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(len, v);
    // The failed read did not finish the hash.
    ASSERT_TRUE(CryptHashData(h, nullptr, 0, 0));
    value.resize(v);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &len, 0));
    EXPECT_EQ(toHex(value), c.digest);
    // Reading the value finished the hash, so it takes no more data.
    EXPECT_FALSE(CryptHashData(h, &last, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    ASSERT_TRUE(CryptDestroyHash(h));
    // The handle is dead after the first destroy, and a second one reports a bad hash rather than
    // succeeding.
    EXPECT_FALSE(CryptDestroyHash(h));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  }
}

TEST_F(CryptHashes, OlderProviderTypeLacksSha256) {
  HCRYPTPROV full = 0;
  ASSERT_TRUE(CryptAcquireContextA(&full, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  EXPECT_FALSE(CryptCreateHash(full, CALG_SHA_256, 0, 0, &h));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // CALG_DES is a cipher, so it is refused as a hash with the same error as a hash this provider
  // type lacks.
  EXPECT_FALSE(CryptCreateHash(full, CALG_DES, 0, 0, &h));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  CryptReleaseContext(full, 0);
}

struct SignCase {
  ALG_ID alg;
  const EVP_MD* (*md)();
};

TEST_F(CryptHashes, SignaturesInteroperateWithOpenSsl) {
  HCRYPTKEY k = 0;
  // The key length in bits goes in the upper 16 bits of the flags. The key is exportable so that
  // OpenSSL can be given its private half.
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
  Bytes priv(1000);
  DWORD len = static_cast<DWORD>(priv.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, priv.data(), &len));
  priv.resize(len);
  EVP_PKEY* pkey = pkeyFromBlob(priv);
  ASSERT_NE(pkey, nullptr);
  const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  const SignCase cases[] = {{CALG_SHA1, EVP_sha1}, {CALG_SHA_256, EVP_sha256}, {CALG_MD5, EVP_md5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    // Ours, reversed, verifies with OpenSSL.
    Bytes sig = sign(c.alg, data, AT_SIGNATURE, 0);
    // A signature is as long as the modulus: 1024 / 8 = 128 bytes.
    ASSERT_EQ(sig.size(), 128u);
    Bytes be = reversed(sig);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(mctx, nullptr, c.md(), nullptr, pkey);
    EXPECT_EQ(EVP_DigestVerify(mctx, be.data(), be.size(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(mctx);

    // OpenSSL's, reversed, verifies with ours; one changed byte does not.
    mctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(mctx, nullptr, c.md(), nullptr, pkey);
    Bytes theirs(128);
    size_t tl = theirs.size();
    ASSERT_EQ(EVP_DigestSign(mctx, theirs.data(), &tl, data.data(), data.size()), 1);
    EVP_MD_CTX_free(mctx);
    // verify() hashes the data again on our side, so this covers the digest and the DigestInfo
    // prefix as well as the RSA step.
    EXPECT_TRUE(verify(c.alg, data, reversed(theirs), k, 0));
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_FALSE(verify(c.alg, other, reversed(theirs), k, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
    // A 127-byte signature gets the same error as a mismatch, not a separate length error.
    EXPECT_FALSE(verify(c.alg, data, Bytes(theirs.begin(), theirs.end() - 1), k, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  }

  // Without the hash OID the block holds the bare hash.
  Bytes bare = reversed(sign(CALG_SHA1, data, AT_SIGNATURE, CRYPT_NOHASHOID));
  // Recovery undoes the RSA step and strips the PKCS #1 padding, returning whatever was signed.
  // With no digest set on the context, OpenSSL doesn't look for a DigestInfo, so a SHA-1 signature
  // made with the OID would give 15 + 20 = 35 bytes here instead of 20.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_recover_init(pctx);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  Bytes rec(128);
  size_t rl = rec.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(pctx, rec.data(), &rl, bare.data(), bare.size()), 1);
  rec.resize(rl);
  Bytes digest(20);
  unsigned int dl = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &dl, EVP_sha1(), nullptr);
  EXPECT_EQ(rec, digest);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pkey);
  CryptDestroyKey(k);
}

TEST_F(CryptHashes, X931SignaturesVerifyAndCatchChanges) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &k));
  Bytes pub(200);
  DWORD pl = static_cast<DWORD>(pub.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PUBLICKEYBLOB, 0, pub.data(), &pl));
  // Verification needs only the public half, so a PUBLICKEYBLOB is enough.
  EVP_PKEY* pkey = pkeyFromBlob(pub);
  for (const Bytes& data : {Bytes{1, 2, 3}, Bytes{9, 9}, Bytes(100, 0x42)}) {
    Bytes sig = sign(CALG_SHA1, data, AT_SIGNATURE, CRYPT_X931_FORMAT);
    EXPECT_TRUE(verify(CALG_SHA1, data, sig, k, CRYPT_X931_FORMAT));
    // OpenSSL's X9.31 check agrees (it undoes the n - s fold itself).
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_X931_PADDING);
    EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha1());
    // EVP_PKEY_verify takes a finished digest, not the message, so the data is hashed here first.
    Bytes digest(20), be = reversed(sig);
    unsigned int dl = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &dl, EVP_sha1(), nullptr);
    EXPECT_EQ(EVP_PKEY_verify(pctx, be.data(), be.size(), digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(pctx);
    // The padding format is not detected: an X9.31 signature checked without the flag fails, even
    // though data and key are right.
    EXPECT_FALSE(verify(CALG_SHA1, data, sig, k, 0));
    Bytes other = data;
    other.back() ^= 0x80;
    EXPECT_FALSE(verify(CALG_SHA1, other, sig, k, CRYPT_X931_FORMAT));
  }
  EVP_PKEY_free(pkey);
  CryptDestroyKey(k);
}

TEST_F(CryptHashes, SettingTheHashValueSignsThatValue) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, (512u << 16), &k));
  const Bytes data = {1, 2, 3, 4};
  Bytes digest(20);
  unsigned int dl = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &dl, EVP_sha1(), nullptr);
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
  // The hash never sees the data; the digest is put in directly, and signing must use it as it
  // stands.
  ASSERT_TRUE(CryptSetHashParam(h, HP_HASHVAL, digest.data(), 0));
  Bytes sig(64);
  DWORD len = 64;
  ASSERT_TRUE(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &len));
  CryptDestroyHash(h);
  // This side hashes the real data, so it succeeds only if the digest set above was signed
  // unchanged and not hashed again.
  EXPECT_TRUE(verify(CALG_SHA1, data, sig, k, 0));
  // PKCS #1 v1.5 is deterministic: signing the data gives the same bytes.
  EXPECT_EQ(sign(CALG_SHA1, data, AT_KEYEXCHANGE, 0), sig);
  CryptDestroyKey(k);
}

TEST_F(CryptHashes, SigningNeedsAKeyAndRoom) {
  HCRYPTHASH h = hashOf(CALG_SHA1, {1});
  DWORD len = 600;
  Bytes sig(600);
  // Nothing has been generated in this context yet, so there is no signature key to find. This
  // check has to come before CryptGenKey.
  EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, (512u << 16), &k));
  // A 512-bit key signs into 64 bytes, so 63 is one short and len must come back as 64.
  len = 63;
  EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(len, 64u);
  // Full room again, so the failures below can't come from the buffer size.
  len = 600;
  EXPECT_FALSE(CryptSignHashW(h, AT_SIGNATURE, nullptr, 0x80, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  // 7 is neither AT_KEYEXCHANGE nor AT_SIGNATURE, and that is reported as a bad key, not as a
  // missing one.
  EXPECT_FALSE(CryptSignHashA(h, 7, nullptr, 0, sig.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  CryptDestroyHash(h);
  CryptDestroyKey(k);
}

}  // namespace

namespace {

TEST_F(CryptHashes, WrongCrtValuesInABlobStillGiveGoodSignatures) {
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, (512u << 16) | CRYPT_EXPORTABLE, &k));
  Bytes blob(400);
  DWORD len = static_cast<DWORD>(blob.size());
  ASSERT_TRUE(CryptExportKey(k, 0, PRIVATEKEYBLOB, 0, blob.data(), &len));
  blob.resize(len);
  // With a 512-bit key the header takes 20 bytes, the modulus 64 and the primes 32 each, so the
  // first CRT exponent starts at 148, the second at 180 and the coefficient at 212.
  const size_t dp = 20 + 64 + 32 + 32, qinv = dp + 64;
  for (size_t at : {dp, dp + 32, qinv}) {
    Bytes bad = blob;
    // Fields are little-endian, so this flips a bit in the lowest byte. Modulus, primes and
    // private exponent stay correct, which leaves enough to sign properly.
    bad[at] ^= 0x10;
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(CryptImportKey(prov_, bad.data(), static_cast<DWORD>(bad.size()), 0, 0, &imported)) << at;
    const Bytes data = {5, 6, 7};
    // sign() uses the AT_SIGNATURE key held by prov_, not the `imported` handle, so this relies on
    // the import having put its key there.
    Bytes sig = sign(CALG_SHA1, data, AT_SIGNATURE, 0);
    // The original key checks the result, since its modulus and public exponent are the same as
    // the altered blob's.
    EXPECT_TRUE(verify(CALG_SHA1, data, sig, k, 0)) << at;
    CryptDestroyKey(imported);
  }
  CryptDestroyKey(k);
}

}  // namespace
