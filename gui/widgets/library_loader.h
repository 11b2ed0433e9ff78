// A library loaded by name for as long as someone holds it.
#pragma once

#include <string>

#include "win32/types.h"

namespace SmartWin {

// Loads each library once per process and counts its users; the last user
// frees it.
class LibraryLoader {
 public:
  // Throws xCeption when the library cannot be loaded.
  explicit LibraryLoader(const std::string& name);
  ~LibraryLoader();

  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  HMODULE handle() const { return itsModule; }
  // How many loaders hold the library now (0 when none).
  static int users(const std::string& name);

 private:
  std::string itsName;
  HMODULE itsModule = nullptr;
};

}  // namespace SmartWin
