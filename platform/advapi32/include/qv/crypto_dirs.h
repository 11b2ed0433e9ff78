// The per-user folder of the cryptographic layer's files (key containers,
// certificate stores).
#pragma once

#include <string>

namespace qv {

// `$XDG_DATA_HOME/quorvelan/crypto/<leaf>` when that variable is an absolute
// path, else the same under the home folder's `.local/share`.
std::string userCryptoDir(const std::string& leaf);

}  // namespace qv
