// What a signed message that cannot be checked is, told from its bytes: cut
// off, certificates only, no signer; and whether a certificate is the one a
// signer names.
#pragma once

#include "engine/bytes/bytes.h"
#include "win32/crypt32.h"

namespace qv {

enum class MessageShape {
  other,             // none of the below (a bad encoding, another kind of message)
  endsEarly,         // the bytes stop before the message does
  certificatesOnly,  // a signed message with no signer and no content
  noSigner,          // content, but no signer
};

// The shape of a message whose signers cannot be counted. The last error is
// left as it was.
MessageShape unsignedMessageShape(const ByteVector& message);

// Whether `cert` is the certificate that signer `index` of the message names
// by issuer and serial number; true also when the signer names it another
// way, or the message does not read (it can't be told then). The last error
// is left as it was.
bool signerMayBe(const ByteVector& message, DWORD index, PCCERT_CONTEXT cert);

// For a signer whose check failed for a missing signed attribute: the one
// that signer `index` must have and has not, as its name ("content-type",
// "message-digest"); null when it has them both or the message does not
// read. The last error is left as it was.
const char* missingSignedAttribute(const ByteVector& message, DWORD index);

}  // namespace qv
