// The system's text for an error code: the one formatter of system errors
// for the engine and the program.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace qv {

// The system's message for `code` in the default language, as it gives it
// (line end included); empty when the system has no text for the code.
std::string systemErrorText(std::uint32_t code);

// The system's text for the thread's last error, then the code in hex in
// parentheses and a line feed.
void printLastError(std::ostream& out);

}  // namespace qv
