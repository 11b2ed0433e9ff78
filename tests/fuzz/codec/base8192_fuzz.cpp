// Packing digit groups below 8192 and unpacking gives the digits back; any
// bytes unpack to digits or to a diagnostic.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/base8192.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  qv::base8192Uncompress(bytes);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::base8192Compress(text);
  if (size >= 2)
    qv::BinFieldCodec(static_cast<signed char>(data[0]), static_cast<signed char>(data[1]))
        .digitsToBinField(text.substr(2));

  std::string digits;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned value = ((data[i] << 8) | data[i + 1]) % 8192;
    std::string group = std::to_string(value);
    digits += std::string(4 - group.size(), '0') + group;
  }
  if (!digits.empty() && qv::base8192Uncompress(qv::base8192Compress(digits)) != digits) std::abort();
  return 0;
}
