// The value types that exist only for the input dialog's fields, and the
// folder listing behind a folder field.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace SmartWin {

struct BoundedLong {
  long lower = 0;
  long value = 0;
  long upper = 0;
};

struct PasswordString {
  std::string value;
  int length = 0;  // 0: any length
};

struct FileString {
  bool open = true;  // false: a save-file dialog
  int filterIndex = 0;
  std::string path;
  std::vector<std::pair<std::string, std::string>> filters;  // display name, pattern
};

// A folder, or "My Computer" for the list of drives.
class DirString {
 public:
  DirString(std::string folder, bool canEdit) : editable(canEdit), path(std::move(folder)) {}

  bool isEditable() const { return editable; }
  std::string getPath() const { return path; }
  void setPath(const std::string& text) { path = text; }

  // The path, its parent, then its sub-folders; or "My Computer" and the drives.
  std::vector<std::string> listEntries() const;
  std::vector<std::string> listDrives() const;
  std::vector<std::string> listSubfolders() const;
  static std::string parentOf(const std::string& path);
  static bool isRoot(const std::string& path);

  bool editable;
  std::string path;
};

struct ChoiceString {
  ChoiceString(std::vector<std::string> choices, int chosen) : index(chosen), items(std::move(choices)) {}

  int index;
  std::vector<std::string> items;
};

// The text that stands for the list of drives.
inline constexpr const char* kMyComputer = "My Computer";

}  // namespace SmartWin

// The process's current directory.
std::string currentDirectory();
