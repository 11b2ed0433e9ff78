// The one UTF-8 pair of every layer: strict both ways, so that no ill-formed
// text (overlong forms, lone surrogates, stray continuation bytes) passes.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD and set *bad.
std::u16string utf8ToUtf16(std::string_view s, bool* bad = nullptr);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD and set *bad.
std::string utf16ToUtf8(std::u16string_view s, bool* bad = nullptr);

}  // namespace qv
