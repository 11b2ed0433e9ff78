// The program's main function, which the toolkit's process entry calls with
// the application object. Its result is the exit code.
#pragma once

namespace SmartWin {
class Application;

using ProgramMain = int (*)(Application&);

// Makes the application object and runs `program` with it. A toolkit
// failure that escapes is written to stderr and ends with a non-zero code:
// the failure's error code when it has one that fits, else 1.
int runProgram(int& argc, char** argv, ProgramMain program);
}  // namespace SmartWin

int programMain(SmartWin::Application& app);
