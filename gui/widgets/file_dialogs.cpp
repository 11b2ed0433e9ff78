#include "gui/widgets/file_dialogs.h"

#include <cstring>

#include "gui/widgets/widget.h"

namespace SmartWin {

namespace {
// Room for any path the file system takes; the dialog refuses a longer one.
constexpr DWORD kPathRoom = 65536;
}  // namespace

std::string WidgetFileDialog::filterString() const {
  std::string out;
  for (const Filter& f : itsFilters) {
    // A NUL inside a text would end the list early; keep what precedes it.
    out.append(f.first.c_str()).push_back('\0');
    out.append(f.second.c_str()).push_back('\0');
  }
  out.push_back('\0');
  return out;
}

std::string WidgetFileDialog::run(bool save, DWORD flags) const {
  const std::string filter = filterString();
  std::vector<char> path(kPathRoom, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = itsOwner ? itsOwner->handle() : nullptr;
  ofn.lpstrFilter = itsFilters.empty() ? nullptr : filter.c_str();
  // A stale index shows the first filter rather than none.
  const bool known = itsActiveFilter >= 0 && static_cast<std::size_t>(itsActiveFilter) < itsFilters.size();
  ofn.nFilterIndex = static_cast<DWORD>(known ? itsActiveFilter + 1 : 1);
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = kPathRoom;
  ofn.Flags = flags;
  const BOOL chosen = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  if (!chosen) return std::string();
  return std::string(path.data(), strnlen(path.data(), path.size()));
}

}  // namespace SmartWin
