#include "gui/widgets/events.h"

#include <algorithm>
#include <cstring>

namespace SmartWin {

namespace {
// Far beyond any path the file system takes; guards the size arithmetic.
constexpr UINT kMaxDroppedName = 1u << 20;
}  // namespace

std::string queryDroppedFile(HDROP drop, UINT index) {
  // The length first: a fixed MAX_PATH buffer would cut a longer name into
  // the name of some other file.
  const UINT length = DragQueryFileA(drop, index, nullptr, 0);
  if (length >= kMaxDroppedName) return std::string();
  std::string name(static_cast<std::size_t>(length) + 1, '\0');
  const UINT copied = DragQueryFileA(drop, index, name.data(), length + 1);
  name.resize(strnlen(name.data(), std::min<std::size_t>(copied, length)));
  return name;
}

}  // namespace SmartWin
