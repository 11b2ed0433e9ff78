// CMS SignedData of card objects built in DER here (version 3, the PIV
// signed attributes), hashed and signed through a container provider.
#pragma once

#include <string>

#include "engine/asn1/asn1_bytes.h"
#include "engine/bytes/bytes.h"
#include "engine/crypto/crypt_provider.h"
#include "win32/crypt32.h"

namespace qv {

// The whole ContentInfo, or an empty vector when the content could not be
// hashed or signed or an object identifier text is refused (last error
// E_INVALIDARG): a message never goes out with a missing signature or part.
// The signed bytes are also left in "dataforsig.bin" in the current folder.
ByteVector buildCmsSignedData(const ByteVector& content, bool includeContent, CryptProvider& provider, DWORD keySpec,
                              PCCERT_CONTEXT signerCertificate, bool includeCertificate, const std::string& contentType,
                              const std::string& signerNameAttributeType, const ByteVector& fascn);

// The SignerInfos SET appended to `out`; false, `out` unchanged, when hashing
// or signing failed or an object identifier text is refused.
bool buildSignerInfo(Asn1Bytes& out, const ByteVector& content, CryptProvider& provider, DWORD keySpec,
                     PCCERT_CONTEXT signerCertificate, const std::string& contentType,
                     const std::string& signerNameAttributeType, const ByteVector& fascn);

// The signed attributes, each a SEQUENCE, appended to `out` unwrapped; a
// refused object identifier text leaves `out` not ok().
void buildSignedAttributes(Asn1Bytes& out, const ByteVector& digest, PCCERT_CONTEXT signerCertificate,
                           const std::string& contentType, const std::string& signerNameAttributeType,
                           const ByteVector& fascn);

// Writes `bytes` to `path` without following a link at that name: a new
// file in the same folder (mode 0600) is written, then renamed over the
// name. On false, errno says why.
bool writeFileReplacing(const std::string& path, const ByteVector& bytes);

}  // namespace qv
