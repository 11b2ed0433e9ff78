// What the certificates that the Cert menu makes carry, and the signature
// pair they are made for.
#pragma once

#include <iosfwd>

#include "engine/crypto/crypt_key.h"

inline constexpr const char* kCertIssuer = "CN = CertIssuer, OU = PKI, OU = Org, O = Division, C = US";
inline constexpr const char* kCertSubject = "CN = FirstName LastName, OU = Company, C= US";
inline constexpr DWORD kCertSerialNumber = 0x12345678;
inline constexpr int kCertValidityYears = 1;
inline constexpr DWORD kCertIssuerUniqueId = 0x3001;
inline constexpr DWORD kCertSubjectUniqueId = 0x11007001;

// A new signature pair of `bits` in the shared container and its public half
// in `publicKey`. `generated` tells whether the pair was made (a failure is
// then in `listing`); false also when the public half could not be made.
bool generateSignaturePair(qv::CryptKey& pair, qv::CryptKey& publicKey, int bits, std::ostream& listing,
                           bool& generated);
