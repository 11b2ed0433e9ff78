// Output memory: the arena that lays out decoded structures, and copying
// bytes out to a caller's buffer.
#include <cstring>

#include "cert_internal.h"

namespace qv::cert {

// Measuring and real passes must make the same calls in the same order, or the measured size will
// not fit. `align` must be a power of two: with used_ 5 and align 8 the block starts at 8. Memory
// is zeroed in both modes.
void* Arena::take(size_t n, size_t align) {
  used_ = (used_ + align - 1) & ~(align - 1);
  void* p;
  if (measuring_) {
    scratch_.emplace_back(new BYTE[n ? n : 1]());
    p = scratch_.back().get();
  } else {
    p = base_ + used_;
    if (n) std::memset(p, 0, n);
  }
  used_ += n;
  return p;
}

// Empty input gives null and takes no space.
BYTE* Arena::copy(const BYTE* src, size_t n) {
  if (n == 0) return nullptr;
  BYTE* p = make<BYTE>(n);
  std::memcpy(p, src, n);
  return p;
}

char* Arena::str(const std::string& s) {
  char* p = make<char>(s.size() + 1);
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

char16_t* Arena::wstr(const std::u16string& s) {
  char16_t* p = make<char16_t>(s.size() + 1);
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return p;
}

// `len` holds the capacity on entry and the needed size on return, also when the buffer is too
// small.
BOOL copyOut(const Bytes& src, BYTE* dst, DWORD* len) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (src.size() > 0xFFFFFFFFu) return fail(CRYPT_E_ASN1_LARGE);
  const DWORD n = static_cast<DWORD>(src.size());
  if (!dst) {
    *len = n;
    return TRUE;
  }
  if (*len < n) {
    *len = n;
    return fail(ERROR_MORE_DATA);
  }
  if (n) std::memcpy(dst, src.data(), n);
  *len = n;
  return TRUE;
}

}  // namespace qv::cert
