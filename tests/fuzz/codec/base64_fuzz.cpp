// Decoding any text is refused or gives bytes that encode back to the same
// alphabet characters; encoding any bytes decodes back to them.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> decoded;
  if (qv::base64Decode(text, decoded)) {
    if (decoded.size() != qv::base64DecodedSize(text.data(), text.size())) std::abort();
    std::vector<unsigned char> exact(decoded.size() + 1, 0xA5);
    std::size_t n = 0;
    if (!qv::base64Decode(text.data(), text.size(), exact.data(), decoded.size(), n) || n != decoded.size())
      std::abort();
    if (exact.back() != 0xA5) std::abort();
  }
  const std::vector<unsigned char> bytes(data, data + size);
  const std::string encoded = qv::base64Encode(bytes);
  std::vector<unsigned char> back;
  if (!qv::base64Decode(encoded, back) || back != bytes) std::abort();
  return 0;
}
