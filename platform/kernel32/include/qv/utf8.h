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

// Bytes of a name or other outside text as one line of a listing: well-formed
// UTF-8 stays; NUL, the other controls (C0, DEL, C1), the line and paragraph
// separators, the bidirectional controls and every byte of an ill-formed
// sequence become \xNN, and a backslash becomes \\, so that no text can end,
// add or shift a line, no byte is dropped, and no text passes for an escape.
// It is applied once, to the bytes themselves: shown text shown again has
// its backslashes doubled.
std::string shownText(std::string_view bytes);

// The same for the bytes of a seven-bit string type (IA5String and the
// like): a byte above 0x7F is no character of theirs and is shown as \xNN
// even where it would be UTF-8.
std::string shownAscii(std::string_view bytes);

// One byte as \xNN: a byte of a string that is no character of its type.
std::string shownByte(unsigned char b);

}  // namespace qv
