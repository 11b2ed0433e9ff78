// Base cryptographic provider interface of this layer, with Win32's names.
// Keys, hashes and ciphers are done by OpenSSL.
//
// Key containers are files `<name>.key` (name %-escaped) in the directory of
// the setting `crypto.container_dir` (default
// $XDG_DATA_HOME/quorvelan/crypto/containers), machine keysets in its
// `machine` subfolder. The directory is made 0700 and each file 0600; the
// key pairs are stored as private-key blobs, so the file modes are what
// protects them. The default container is named after the user.
// `crypto.providers` lists the installed providers (';'-separated, "*" all).
#pragma once

#include "win32/types.h"
#include "win32/wincrypt_blobs.h"

// ---------------------------------------------------------------- providers
#define MS_ENH_RSA_AES_PROV_XP_A "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"
// Lacks the " (Prototype)" ending of the name above, so the two don't compare equal. The names
// exist only as narrow literals; callers of the W form have to supply wide text.
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"

// The provider type goes with the name in CryptAcquireContext. In Win32 the AES algorithms belong
// to type 24, not to type 1.
#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u
// Without CRYPT_NEWKEYSET or CRYPT_DELETEKEYSET the call opens an existing container. In Win32 a
// delete leaves no usable handle, so there is nothing to release afterwards.
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// CryptGenKey / CryptImportKey flags; the bit length rides in the upper 16 bits.
#define CRYPT_EXPORTABLE 0x00000001u
// Example of the packed length: an exportable 2048-bit key is (2048 << 16) | CRYPT_EXPORTABLE =
// 0x08000001. The provider's largest RSA size, 16384, still fits in the 16 bits.
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_NO_SALT 0x00000010u

// CryptEncrypt / CryptDecrypt flags.
#define CRYPT_OAEP 0x00000040u

// CryptSignHash / CryptVerifySignature flags.
#define CRYPT_NOHASHOID 0x00000001u
#define CRYPT_X931_FORMAT 0x00000004u

// Key specs.
#define AT_KEYEXCHANGE 1
// Key specs pick one of a container's two key pairs. CryptGenKey accepts them in place of an
// ALG_ID.
#define AT_SIGNATURE 2

// ---------------------------------------------------------------- algorithms
#define CALG_MD5 0x00008003
// CALG_SHA and CALG_SHA1 are one value, so a switch may list only one of them.
#define CALG_SHA 0x00008004
#define CALG_SHA1 0x00008004
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
// An identifier packs a class in bits 13 to 15, a type in bits 9 to 12 and a number below. 0x6601
// is class 3 (data encryption), type 3 (block cipher), number 1.
#define CALG_DES 0x00006601
#define CALG_3DES 0x00006603
#define CALG_3DES_112 0x00006609
#define CALG_AES_128 0x0000660e
#define CALG_AES_192 0x0000660f
#define CALG_AES_256 0x00006610

#define GET_ALG_CLASS(x) ((x) & (7 << 13))
// Already shifted into place, to be compared directly with GET_ALG_CLASS. For CALG_AES_256, 0x6610
// & 0xE000 = 0x6000, which is 3 << 13.
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)

// ---------------------------------------------------------------- parameters
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define PP_UNIQUE_CONTAINER 36

// For the PP_ENUM* queries: CRYPT_FIRST starts the listing over, CRYPT_NEXT goes on from the
// previous call on the same provider handle.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

#define CRYPT_IMPL_SOFTWARE 2

// In Win32 KP_BLOCKLEN and KP_KEYLEN are in bits, not bytes: 128 for an AES block.
#define KP_IV 1
#define KP_PADDING 3
#define KP_MODE 4
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9

#define PKCS5_PADDING 1

#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2

// In Win32 reading HP_HASHVAL finishes the hash, and later CryptHashData calls on it fail.
// HP_HASHSIZE gives the byte count for the value's buffer.
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// Result of one PP_ENUMALGS step. szName has room for 19 characters and the terminator.
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
} PROV_ENUMALGS;
// Callers read this record from a raw byte buffer, so its size is fixed: three 4-byte fields plus
// 20 characters.
static_assert(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS layout");

// ---------------------------------------------------------------- errors
#define NTE_BAD_UID 0x80090001u
// These are reported through GetLastError after a call returns FALSE. The u suffix keeps them
// unsigned, matching the DWORD they are compared with.
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_PROV_TYPE_ENTRY_BAD 0x80090018u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SYS_ERR 0x80090021u

// ---------------------------------------------------------------- public key info
#ifndef X509_ASN_ENCODING
#define X509_ASN_ENCODING 0x00000001
#endif
#ifndef PKCS_7_ASN_ENCODING
// Sits in the upper half so that it can be combined with the certificate encoding:
// X509_ASN_ENCODING | PKCS_7_ASN_ENCODING is 0x00010001.
#define PKCS_7_ASN_ENCODING 0x00010000
#endif
#ifndef szOID_RSA_RSA
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#endif

// The basic blob records of the certificate interface; the certificate
// layer builds on these.
#ifndef QV_WINCRYPT_BASIC_RECORDS
#define QV_WINCRYPT_BASIC_RECORDS
// One length-and-pointer record under many names; the name only tells what the bytes are. It
// doesn't own pbData, so whoever provides the buffer must keep it alive.
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CRYPT_DATA_BLOB,
    *PCRYPT_DATA_BLOB, CRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

// cUnusedBits, 0 to 7, counts the bits to ignore at the end of the last byte. It is 0 for
// whole-byte content such as an encoded RSA key.
typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;
#endif

// ---------------------------------------------------------------- functions
extern "C" {
// Comes first: keys and hashes are made from the handle it returns. Destroy those before
// CryptReleaseContext.
BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags);
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);

BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey);
// In Win32 a null pbData only stores the needed size in pdwDataLen, so exporting usually takes two
// calls. hExpKey is the key that wraps the result, 0 for a public-key blob.
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                           DWORD* pdwDataLen);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// Works in place: pdwDataLen is the data length going in and coming out, dwBufLen the room
// available. Padding on the final block can lengthen the data: 16 bytes under AES-CBC become 32.
// Final must be TRUE on the last piece only.
BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                         DWORD dwBufLen);
// Takes no buffer size because the plaintext is never longer than the ciphertext it replaces.
BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

// A hash goes through create, any number of CryptHashData calls, then reading, signing or
// verifying, and lastly CryptDestroyHash.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                           DWORD* pdwSigLen);
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,
                           DWORD* pdwSigLen);
// Checks against an explicit public key handle, whereas signing finds its key through the key spec
// in the container of the hash's provider.
BOOL WINAPI CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                  LPCSTR szDescription, DWORD dwFlags);
BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                  LPCWSTR szDescription, DWORD dwFlags);

// The container key's public half as a SubjectPublicKeyInfo record (RSA,
// PKCS #1 RSAPublicKey in the bit string); the record and the bytes it
// points to share the caller's buffer.
BOOL WINAPI CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                     PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
// The key it makes is a handle of its own, to be released with CryptDestroyKey.
BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                     HCRYPTKEY* phKey);
}

#ifdef UNICODE
#define CryptAcquireContext CryptAcquireContextW
#define CryptSignHash CryptSignHashW
#define CryptVerifySignature CryptVerifySignatureW
#else
#define CryptAcquireContext CryptAcquireContextA
#define CryptSignHash CryptSignHashA
#define CryptVerifySignature CryptVerifySignatureA
#endif
