// Texts of the cryptographic provider's error codes (the 0x8009xxxx range).
#include "internal.h"

namespace qv::k32 {

namespace {
struct CryptText {
  DWORD code;
  const char* text;
};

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
};
}  // namespace

const char* cryptSystemMessage(DWORD code) {
  for (const auto& t : kCryptTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

}  // namespace qv::k32
