// Key blob layouts of the CryptoAPI interface: the header in front of every
// exported key and the RSA public-key part that follows it.
#pragma once

#include <win32/types.h>

#ifndef QV_WINCRYPT_BLOBS_DEFINED
#define QV_WINCRYPT_BLOBS_DEFINED

typedef unsigned int ALG_ID;

#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2

#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400

typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
  DWORD magic;  // 0x31415352 "RSA1" public, 0x32415352 "RSA2" private
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;

static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12, "blob layout");

#endif
