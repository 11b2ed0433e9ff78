// The library's application object: built when the library is loaded, its
// exit handler runs when it is unloaded.
#include "internal.h"

namespace mgpr {

namespace {

class CMessageProcessWApp {
 public:
  CMessageProcessWApp() = default;
  CMessageProcessWApp(const CMessageProcessWApp&) = delete;
  CMessageProcessWApp& operator=(const CMessageProcessWApp&) = delete;
  ~CMessageProcessWApp() { ExitInstance(); }

  // Frees the message library the error queries kept loaded.
  int ExitInstance() {
    FreeMessageLibrary();
    return 0;
  }
};

CMessageProcessWApp theApp;

}  // namespace

}  // namespace mgpr
