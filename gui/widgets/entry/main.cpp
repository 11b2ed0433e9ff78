// The process entry: the application object, then the program's main
// function. A toolkit failure ends the process with a non-zero code.
#include <cstdio>
#include <exception>

#include "gui/widgets/application.h"
#include "gui/widgets/program_main.h"
#include "gui/widgets/xception.h"

int main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : "program";
  try {
    SmartWin::Application app(argc, argv);
    return programMain(app);
  } catch (const SmartWin::xCeption& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    // Exit codes keep 8 bits; a code whose low byte is 0 must not read as success.
    const int code = static_cast<int>(e.errorCode() & 0xFF);
    return code != 0 ? code : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}
