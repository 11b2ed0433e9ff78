#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace {

// Live blocks and their sizes, so that a bad or double free is refused
// instead of corrupting the heap.
struct Blocks {
  std::mutex lock;
  std::unordered_map<void*, SIZE_T> sizes;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // outlives static destructors of other libraries
  return *b;
}

}  // namespace

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~(LMEM_MOVEABLE | LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Blocks& b = blocks();
  std::lock_guard<std::mutex> g(b.lock);
  b.sizes[p] = uBytes;
  return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  Blocks& b = blocks();
  {
    std::lock_guard<std::mutex> g(b.lock);
    auto it = b.sizes.find(hMem);
    if (it == b.sizes.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
    b.sizes.erase(it);
  }
  std::free(hMem);
  return nullptr;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem) {
  Blocks& b = blocks();
  std::lock_guard<std::mutex> g(b.lock);
  auto it = b.sizes.find(hMem);
  if (it == b.sizes.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second;
}

}  // extern "C"
