// The program's main function, which the toolkit's process entry calls with
// the application object. Its result is the exit code.
#pragma once

namespace SmartWin {
class Application;
}

int programMain(SmartWin::Application& app);
