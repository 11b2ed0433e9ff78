// The process entry: the toolkit's application object, then the program.
#include "gui/widgets/program_main.h"

int main(int argc, char** argv) { return SmartWin::runProgram(argc, argv, &programMain); }
