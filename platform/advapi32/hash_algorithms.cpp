/*
 * Keeps one constant table of hash algorithms and finds rows in it by algorithm id or by OID. Both
 * lookups walk the table from the top and return a pointer into it, or null when nothing matches.
 * The rows are never changed or freed, so callers may keep such a pointer but must not delete it.
 */
#include "qv/hash_algorithms.h"

#include <openssl/evp.h>

namespace qv {

namespace {

constexpr BYTE kMd5Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                             0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr BYTE kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr BYTE kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr BYTE kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr BYTE kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The row order is visible to callers through hashAlgorithms(), so a new row's place matters.
const HashAlgorithm kHashes[] = {
    {CALG_SHA1, "SHA-1", 160, EVP_sha1, "1.3.14.3.2.26", "1.2.840.113549.1.1.5", "1.3.14.3.2.29", kSha1Info, 0x33},
    {CALG_MD5, "MD5", 128, EVP_md5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4", nullptr, kMd5Info, 0},
    {CALG_SHA_256, "SHA-256", 256, EVP_sha256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", nullptr, kSha256Info,
     0x34},
    {CALG_SHA_384, "SHA-384", 384, EVP_sha384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12", nullptr, kSha384Info,
     0x36},
    {CALG_SHA_512, "SHA-512", 512, EVP_sha512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", nullptr, kSha512Info,
     0x35},
};

}  // namespace

std::span<const HashAlgorithm> hashAlgorithms() { return kHashes; }

const HashAlgorithm* hashAlgorithm(ALG_ID id) {
  for (const HashAlgorithm& h : kHashes)
    if (h.id == id) return &h;
  return nullptr;
}

const HashAlgorithm* hashAlgorithmByOid(std::string_view oid) {
  // The null test must come first, since a string_view cannot be compared with a null pointer.
  // "1.2.840.113549.1.1.11" matches the rsaOid of the SHA-256 row.
  for (const HashAlgorithm& h : kHashes)
    if (oid == h.oid || oid == h.rsaOid || (h.oldRsaOid && oid == h.oldRsaOid)) return &h;
  return nullptr;
}

}  // namespace qv
