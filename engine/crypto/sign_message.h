// Message signing with CryptoAPI on a certificate whose private key the
// key-provider property names.
#pragma once

#include "engine/crypto/cert_extensions.h"
#include "win32/cryptmsg.h"

namespace qv {

// CryptSignMessage over `count` buffers. The hash algorithm is named in the
// message by 1.2.840.113549.2.5 (MD5), 1.2.840.113549.1.1.11 (SHA-256) or
// 1.2.840.113549.1.1.5 (any other); `outputLength` is capacity in, length out.
bool signMessage(PCCERT_CONTEXT signer, const BYTE* data[], DWORD lengths[], DWORD count,
                 SignedAttributeList& attributes, BYTE* output, DWORD& outputLength, bool includeSignerCertificate,
                 bool includeContent, ALG_ID hashAlgorithm);

}  // namespace qv
