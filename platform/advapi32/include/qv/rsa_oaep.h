// RSAES-OAEP decryption with a container's private key, for hashes that the
// provider interface's CRYPT_OAEP flag (SHA-1 only) does not name.
#pragma once

#include "win32/wincrypt.h"

extern "C" {

// `pbData` holds the ciphertext little-endian, as CryptDecrypt takes it, and
// receives the message; `digest` and `mgfDigest` are OpenSSL digest names.
// FALSE with NTE_BAD_DATA for a ciphertext that does not open.
BOOL qvRsaDecryptOaep(HCRYPTKEY hKey, const char* digest, const char* mgfDigest, const BYTE* label, DWORD labelLength,
                      BYTE* pbData, DWORD* pdwDataLen);
}
