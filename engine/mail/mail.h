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
// The same; on failure `why` says what went wrong, in the mail library's or
// the composer's words.
bool sendMail(const std::string& text, std::string& why);

}  // namespace qv
