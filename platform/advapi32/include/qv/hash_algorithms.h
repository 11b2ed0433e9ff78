// What each hash algorithm is called in every vocabulary the layers speak:
// its algorithm id, OpenSSL digest, OIDs, DigestInfo prefix and name.
#pragma once

#include <span>
#include <string_view>

#include "win32/wincrypt.h"

struct evp_md_st;

namespace qv {

struct HashAlgorithm {
  ALG_ID id;
  const char* name;  // as the provider lists it
  DWORD bits;
  const evp_md_st* (*digest)();
  const char* oid;                   // of the hash itself
  const char* rsaOid;                // of its RSA PKCS #1 v1.5 signature
  const char* oldRsaOid;             // an older name of that signature, or nullptr
  std::span<const BYTE> digestInfo;  // DER DigestInfo up to the hash value
  BYTE x931Trailer;                  // 0: X9.31 names no such hash
};

// In the order the provider lists them.
std::span<const HashAlgorithm> hashAlgorithms();

// nullptr when the id is no hash.
const HashAlgorithm* hashAlgorithm(ALG_ID id);

// By the OID of the hash or of its RSA signature (a signature OID names its
// hash); nullptr for any other.
const HashAlgorithm* hashAlgorithmByOid(std::string_view oid);

}  // namespace qv
