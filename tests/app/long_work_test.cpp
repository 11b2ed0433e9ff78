// The window keeps answering while commands work on full boxes: its loop
// turns (a timer fires) at least every 50 ms of the window thread's time.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "app/command_ids.h"
#include "key_fixture.h"
#include "qv/ui.h"

namespace {

class LongWorkTest : public KeyWindowTest {};

// The sanitizers make every instruction several times dearer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kLongestTurnMs = 250;
#else
constexpr double kLongestTurnMs = 50;
#endif

double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The longest the window's thread went between two turns of its loop, in
// its own time (what other processes take from the machine plays no part)
// and on the clock.
struct Gaps {
  double lastThread = threadMs(), lastWall = wallMs();
  double thread = 0, wall = 0;
  void turn() {
    const double t = threadMs(), w = wallMs();
    thread = std::max(thread, t - lastThread);
    wall = std::max(wall, w - lastWall);
    lastThread = t;
    lastWall = w;
  }
};
Gaps* gaps = nullptr;

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  if (gaps) gaps->turn();
}

TEST_F(LongWorkTest, TheWindowAnswersWhileCommandsWorkOnFullBoxes) {
  command(cmd::generateSelfSignedCert);
  ASSERT_FALSE(bytes(vekt::kCert).empty()) << text(vekt::kOutDat);
  setBytes(vekt::kSymKey, patternBytes(16));
  const struct {
    const char* name;
    unsigned id;
    std::size_t bytes;
    // IN_DAT as a run of hex digits without blanks, instead of the boxes' hex.
    bool digitRun = false;
    // A word marked at IN_DAT's start and found again at its end.
    const char* marked = nullptr;
  } cases[] = {
      {"CRC16", cmd::crc16, 1000000},
      // A box of 3 MB of text.
      {"CMS encrypt", cmd::cmsEncrypt, 1000000},
      {"symmetric encrypt", cmd::symmetricEncrypt, 1000000},
      {"C++ code", cmd::toCppCode, 1000000},
      // Full boxes: 8.7 million characters.
      {"CBEFF decode", cmd::cbeffDecode, 2900000},
      {"ascii to hex", cmd::asciiToHex, 2900000},
      {"base8192 uncompress", cmd::base8192Uncompress, 2900000},
      {"reverse", cmd::reverseInToOut, 2900000},
      {"cleanup hex", cmd::cleanupHex, 2900000},
      {"cleanup of a digit run", cmd::cleanupHex, 100000, true},
      {"forward find", cmd::forwardFind, 2900000, false, "needle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.digitRun)
      setText(vekt::kInDat, plainHex(patternBytes(c.bytes, 5)));
    else
      setBytes(vekt::kInDat, patternBytes(c.bytes, 5));
    setText(vekt::kOutDat, "");
    const HWND in = main->box(vekt::kInDat)->handle();
    if (c.marked) {
      setText(vekt::kInDat, std::string(c.marked) + "\r\n" + text(vekt::kInDat) + c.marked);
      SendMessageA(in, EM_SETSEL, 0, static_cast<LPARAM>(std::strlen(c.marked)));
    }
    for (int box : {vekt::kInDat, vekt::kOutDat})
      while (!qv::ui::editShowsWholeText(main->box(box)->handle())) qv::ui::processEvents();
    Gaps g;
    gaps = &g;
    const UINT_PTR timer = SetTimer(nullptr, 0, 2, &tick);
    command(c.id);
    g.turn();
    while (!qv::ui::editShowsWholeText(main->box(vekt::kOutDat)->handle())) {
      qv::ui::processEvents();
      g.turn();
    }
    KillTimer(nullptr, timer);
    gaps = nullptr;
    if (c.marked) {
      DWORD from = 0, to = 0;
      SendMessageA(in, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
      EXPECT_EQ(to, GetWindowTextLengthA(in));
      EXPECT_EQ(to - from, std::strlen(c.marked));
    } else {
      EXPECT_GT(text(vekt::kOutDat).size(), 10u);
    }
    EXPECT_LT(g.thread, kLongestTurnMs) << "on the clock " << g.wall << " ms";
  }
}

}  // namespace
