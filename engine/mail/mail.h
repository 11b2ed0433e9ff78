// Hands a text to the system's mail client through its send dialog.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// The composer gets the text as one program argument, which Linux limits to
// this many bytes; a longer text is refused without starting it.
inline constexpr std::size_t kMailTextLimit = 131071;

// True only when the mail client reports success; a cancel is false.
bool sendMail(const std::string& text);

}  // namespace qv
