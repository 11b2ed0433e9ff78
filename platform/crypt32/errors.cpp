// The certificate layer's error state and its one lock.
#include "cert_internal.h"

namespace qv::cert {

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::recursive_mutex& certLock() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace qv::cert
