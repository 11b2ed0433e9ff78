#include "gui/widgets/program_main.h"

#include <cstdio>
#include <exception>

#include "gui/widgets/application.h"
#include "gui/widgets/xception.h"

namespace SmartWin {

int runProgram(int& argc, char** argv, ProgramMain program) {
  const char* name = argc > 0 && argv && argv[0] ? argv[0] : "program";
  try {
    Application app(argc, argv);
    return program(app);
  } catch (const xCeption& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    // Exit codes keep 8 bits; a code whose low byte is 0 must not read as success.
    const int code = static_cast<int>(e.errorCode() & 0xFF);
    return code != 0 ? code : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace SmartWin
