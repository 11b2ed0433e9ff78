// Hands a text to the system's mail client through its send dialog.
#pragma once

#include <string>

namespace qv {

// True only when the mail client reports success; a cancel is false.
bool sendMail(const std::string& text);

}  // namespace qv
