// Before any test runs: Qt's offscreen platform gets a fixed 1920x1080
// screen without window frames, unless another platform was asked for,
// and system dialogs that take their answers from the tests.
#include <cstdlib>
#include <cstring>

namespace {
const bool screenConfigured = [] {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || std::strcmp(platform, "offscreen") == 0)
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" QV_SOURCE_DIR "/tests/gui_support/offscreen.json", 1);
  // The system dialogs answer from the tests' queues.
  setenv("QV_UI_SCRIPTED_DIALOGS", "1", 1);
  return true;
}();
}  // namespace
