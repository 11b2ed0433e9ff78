// The open-file and save-file dialogs. A dialog object remembers its owner
// and its filters and does nothing until it is shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win32/commdlg.h"
#include "win32/user32.h"

namespace SmartWin {

class Widget;

class WidgetFileDialog {
 public:
  using Filter = std::pair<std::string, std::string>;  // display text, pattern

  explicit WidgetFileDialog(const Widget* owner) : itsOwner(owner) {}

  // Filters are offered in the order they were added.
  void addFilter(const std::string& name, const std::string& pattern) { itsFilters.emplace_back(name, pattern); }
  const std::vector<Filter>& filters() const { return itsFilters; }
  // The filter shown first, counted from 0 in the order added.
  void setActiveFilter(int index) { itsActiveFilter = index; }
  int activeFilter() const { return itsActiveFilter; }
  const Widget* owner() const { return itsOwner; }

  // "name\0pattern\0...\0": the filter list as the system dialog reads it.
  std::string filterString() const;

 protected:
  // The chosen path, or empty when the user cancelled.
  std::string run(bool save, DWORD flags) const;

 private:
  const Widget* itsOwner;
  std::vector<Filter> itsFilters;
  int itsActiveFilter = 0;
};

class WidgetLoadFile : public WidgetFileDialog {
 public:
  using WidgetFileDialog::WidgetFileDialog;
  // The chosen file must exist.
  std::string showDialog() const { return run(false, kFlags); }

  static constexpr DWORD kFlags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
};

class WidgetSaveFile : public WidgetFileDialog {
 public:
  using WidgetFileDialog::WidgetFileDialog;
  // Asks before an existing file is replaced.
  std::string showDialog() const { return run(true, kFlags); }

  static constexpr DWORD kFlags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
};

}  // namespace SmartWin
