// Texts of the cryptographic provider's, certificate and message error codes
// (the 0x8009xxxx range).
#include "internal.h"

namespace qv::k32 {

namespace {
// Turns a numeric error code into fixed English text by searching a constant table. Each row pairs
// one full code with one string literal, and the lookup function walks the rows until a code is
// equal, then hands out that row's pointer. Nothing is written after compilation, so there is no
// setup call to make first and threads can look up codes at the same time without a lock.
struct CryptText {
  // Compared as a whole 32-bit value, severity and facility bits included: 0x80090011 finds its
  // row, while its low half 0x0011 alone finds nothing.
  DWORD code;
  // Points to a string literal, which lives as long as the library stays loaded, so rows own
  // nothing and need no cleanup. The texts carry no line break at the end and no % inserts.
  const char* text;
};

// Rows ascend by code for the reader's sake only, since the search doesn't rely on order. Codes
// must stay unique, because a second row with the same code would never be reached. The numbering
// has gaps, for example 0x80090012 between 0x80090011 and 0x80090013, so a row's position can't be
// computed from its code.
constexpr CryptText kCryptTexts[] = {
    {0x80090001u, "Bad UID."},
    {0x80090002u, "Bad Hash."},
    {0x80090003u, "Bad Key."},
    {0x80090004u, "Bad Length."},
    {0x80090005u, "Bad Data."},
    {0x80090006u, "Invalid Signature."},
    {0x80090007u, "Bad Version of provider."},
    {0x80090008u, "Invalid algorithm specified."},
    {0x80090009u, "Invalid flags specified."},
    {0x8009000Au, "Invalid type specified."},
    {0x8009000Bu, "Key not valid for use in specified state."},
    {0x8009000Cu, "Hash not valid for use in specified state."},
    {0x8009000Du, "Key does not exist."},
    {0x8009000Eu, "Insufficient memory available for the operation."},
    {0x8009000Fu, "Object already exists."},
    {0x80090010u, "Access denied."},
    {0x80090011u, "Object was not found."},
    {0x80090013u, "Invalid provider specified."},
    {0x80090014u, "Invalid provider type specified."},
    {0x80090015u, "Provider's public key is invalid."},
    {0x80090016u, "Keyset does not exist"},
    {0x80090017u, "Provider type not defined."},
    {0x80090018u, "Provider type as registered is invalid."},
    {0x80090019u, "The keyset is not defined."},
    {0x8009001Au, "Keyset as registered is invalid."},
    {0x8009001Bu, "Provider type does not match registered value."},
    {0x8009001Fu, "The keyset parameter is invalid."},
    {0x80090020u, "An internal error occurred."},
    {0x80090021u, "A base error occurred."},
    {0x80091001u, "An error occurred while performing an operation on a cryptographic message."},
    {0x80091002u, "Unknown cryptographic algorithm."},
    {0x80091003u, "The object identifier is poorly formatted."},
    {0x80091004u, "Invalid cryptographic message type."},
    {0x80091005u, "Unexpected cryptographic message encoding."},
    {0x80091006u, "The cryptographic message does not contain an expected authenticated attribute."},
    {0x80091007u, "The hash value is not correct."},
    {0x80091008u, "The index value is not valid."},
    {0x80091009u, "The content of the cryptographic message has already been decrypted."},
    {0x8009100Au, "The content of the cryptographic message has not been decrypted yet."},
    {0x8009100Bu, "The enveloped-data message does not contain the specified recipient."},
    {0x8009100Cu, "Invalid control type."},
    {0x8009100Du, "Invalid issuer and/or serial number."},
    {0x8009100Eu, "Cannot find the original signer."},
    {0x8009100Fu, "The cryptographic message does not contain all of the requested attributes."},
    {0x80091010u, "The streamed cryptographic message is not ready to return data."},
    {0x80091011u, "The streamed cryptographic message requires more data to complete the decode operation."},
    {0x80092001u, "The length specified for the output data was insufficient."},
    {0x80092002u, "An error occurred during encode or decode operation."},
    {0x80092003u, "An error occurred while reading or writing to a file."},
    {0x80092004u, "Cannot find object or property."},
    {0x80092005u, "The object or property already exists."},
    {0x80092006u, "No provider was specified for the store or object."},
    {0x80092007u, "The specified certificate is self signed."},
    {0x80092008u, "The previous certificate or certificate revocation list context was deleted."},
    {0x80092009u, "Cannot find the requested object."},
    {0x8009200Au, "The cryptographic message type is not expected."},
    {0x8009200Bu, "The certificate does not have a property that references a private key."},
    {0x8009200Cu, "Cannot find the certificate and private key for decryption."},
    {0x8009200Du, "Not a cryptographic message or the cryptographic message is not formatted correctly."},
    {0x8009200Eu, "The signed cryptographic message does not have a signer for the specified signer index."},
    {0x80092020u, "The string contains a non-numeric character."},
    {0x80092021u, "The string contains a non-printable character."},
    {0x80092022u, "The string contains a character not in the 7 bit ASCII character set."},
    {0x80092023u, "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
    {0x80092024u, "The value type of the name value is not one of the character strings."},
    {0x80093100u, "ASN1 Certificate encode/decode error code base."},
    {0x80093102u, "ASN1 unexpected end of data."},
    {0x80093103u, "ASN1 corrupted data."},
    {0x80093104u, "ASN1 value too large."},
    {0x8009310Bu, "ASN1 bad tag value met."},
    {0x80093134u, "ASN1 not yet implemented."},
};
}  // namespace

// The result is borrowed from the table: callers must neither free nor modify it, and must check
// for null before using it as a string.
const char* cryptSystemMessage(DWORD code) {
  // A linear scan that stops at the first equal code. For 0x80090003 it compares three rows and
  // returns "Bad Key."; an unlisted code costs a pass over the whole table.
  for (const auto& t : kCryptTexts)
    if (t.code == code) return t.text;
  // Null rather than an empty or generic text lets the caller tell an unlisted code, such as 0 or
  // 0x80090012, from a listed one.
  return nullptr;
}

}  // namespace qv::k32
