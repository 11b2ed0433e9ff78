// The window keeps answering while commands work on full boxes: the work
// runs on a thread of its own, the window's loop turns while it does, and
// the result arrives whole.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "app/command_ids.h"
#include "key_fixture.h"
#include "qv/ui.h"

namespace {

class LongWorkTest : public KeyWindowTest {
 protected:
  void TearDown() override {
    vekt::longWorkStarts = nullptr;
    KeyWindowTest::TearDown();
  }
};

// The work is held back until the window's loop has turned this often with
// the command under way.
constexpr int kTurns = 3;

// What the window's thread and the work's thread saw of one command.
struct Watch {
  vekt* window = nullptr;
  std::thread::id windowThread = std::this_thread::get_id();
  std::atomic<bool> started{false};
  std::atomic<bool> offTheWindowsThread{false};
  std::atomic<int> turnsWhileBusy{0};
  bool saidWorking = false;
};
Watch* watch = nullptr;

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  if (!watch || !watch->window->busy) return;
  if (watch->window->statusBar()->getText().find("working") != std::string::npos) watch->saidWorking = true;
  ++watch->turnsWhileBusy;
}

// What the output box must hold for the input.
enum class Whole {
  someText,       // a listing or a message of some length
  sameBytes,      // the input's bytes
  reversedBytes,  // the input's bytes, last first
  textAsBytes,    // the input box's characters, each a byte
  selection,      // the marked word found again at the end
  swapped,        // the input's bytes in OUT_DAT, OUT_DAT's in IN_DAT
  xored,          // OUT_DAT's bytes, each XORed with the input's
  fileInIn,       // IN_DAT holds the file's bytes
};

// What the boxes hold before the command, besides IN_DAT's bytes.
enum class Given {
  bytes,          // IN_DAT the input's bytes
  signedMessage,  // IN_DAT a message signed with CERT's key, the input its content
  file,           // IN_DAT empty; a file of the input's bytes is chosen in the dialog
};

struct Case {
  const char* name;
  unsigned id;
  std::size_t bytes;
  Whole whole;
  // IN_DAT as a run of hex digits without blanks, instead of the boxes' hex.
  bool digitRun = false;
  // A word marked at IN_DAT's start and found again at its end.
  const char* marked = nullptr;
  // A search of the box's own text, quick enough for the window's thread.
  bool onWindowsThread = false;
  Given given = Given::bytes;
};

const Case kCases[] = {
    {"CRC16", cmd::crc16, 1000000, Whole::someText},
    // A box of 3 MB of text.
    {"CMS encrypt", cmd::cmsEncrypt, 1000000, Whole::someText},
    {"symmetric encrypt", cmd::symmetricEncrypt, 1000000, Whole::someText},
    {"C++ code", cmd::toCppCode, 1000000, Whole::someText},
    // Full boxes: 8.7 million characters.
    {"CBEFF decode", cmd::cbeffDecode, 2900000, Whole::someText},
    {"ascii to hex", cmd::asciiToHex, 2900000, Whole::textAsBytes},
    {"base8192 uncompress", cmd::base8192Uncompress, 2900000, Whole::someText},
    {"reverse", cmd::reverseInToOut, 2900000, Whole::reversedBytes},
    {"cleanup hex", cmd::cleanupHex, 2900000, Whole::sameBytes},
    {"cleanup of a digit run", cmd::cleanupHex, 100000, Whole::sameBytes, true},
    {"forward find", cmd::forwardFind, 2900000, Whole::selection, false, "needle", true},
    // Listings of a message of 2.9 MB: its content in hex.
    {"DER decode", cmd::derDecode, 2900000, Whole::someText, false, nullptr, false, Given::signedMessage},
    {"BER format", cmd::berFormat, 2900000, Whole::someText, false, nullptr, false, Given::signedMessage},
    {"decode signed message", cmd::decodeSignedMessage, 2900000, Whole::someText, false, nullptr, false,
     Given::signedMessage},
    {"swap", cmd::swapData, 2900000, Whole::swapped},
    {"XOR in and out", cmd::xorInOut, 2900000, Whole::xored},
    {"insert", cmd::insert, 2900000, Whole::fileInIn, false, nullptr, false, Given::file},
    {"open", cmd::open, 2900000, Whole::fileInIn, false, nullptr, false, Given::file},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One command on full boxes: each case is a test of its own, so that the
// cases run side by side and none is long.
class LongWork : public LongWorkTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LongWork, TheWindowAnswersWhileCommandsWorkOnFullBoxes) {
  command(cmd::generateSelfSignedCert);
  ASSERT_FALSE(bytes(vekt::kCert).empty()) << text(vekt::kOutDat);
  setBytes(vekt::kSymKey, patternBytes(16));
  const qv::ByteVector other = patternBytes(2900000, 6);
  {
    const Case& c = GetParam();
    const qv::ByteVector input = patternBytes(c.bytes, 5);
    if (c.digitRun)
      setText(vekt::kInDat, plainHex(input));
    else
      setBytes(vekt::kInDat, input);
    setText(vekt::kOutDat, "");
    if (c.given == Given::signedMessage) {
      command(cmd::signMessage);
      ASSERT_GT(bytes(vekt::kOutDat).size(), c.bytes) << text(vekt::kOutDat).substr(0, 200);
      setText(vekt::kInDat, text(vekt::kOutDat));
      setText(vekt::kOutDat, "");
    } else if (c.given == Given::file) {
      setText(vekt::kInDat, "");
      qv::ui::test::answerNextFileDialog(file("input.bin", input));
    }
    if (c.whole == Whole::swapped || c.whole == Whole::xored) setBytes(vekt::kOutDat, other);
    const HWND in = main->box(vekt::kInDat)->handle();
    if (c.marked) {
      setText(vekt::kInDat, std::string(c.marked) + "\r\n" + text(vekt::kInDat) + c.marked);
      SendMessageA(in, EM_SETSEL, 0, static_cast<LPARAM>(std::strlen(c.marked)));
    }
    const std::string inText = c.whole == Whole::textAsBytes ? text(vekt::kInDat) : std::string();
    for (int box : {vekt::kInDat, vekt::kOutDat})
      while (!qv::ui::editShowsWholeText(main->box(box)->handle())) qv::ui::processEvents();

    Watch w;
    w.window = main;
    watch = &w;
    vekt::longWorkStarts = [&w] {
      w.started = true;
      w.offTheWindowsThread = std::this_thread::get_id() != w.windowThread;
      // Only a window that never turns its loop is waited for this long.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (w.turnsWhileBusy.load() < kTurns && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const UINT_PTR timer = SetTimer(nullptr, 0, 1, &tick);
    command(c.id);
    for (int box : {vekt::kInDat, vekt::kOutDat})
      while (!qv::ui::editShowsWholeText(main->box(box)->handle())) qv::ui::processEvents();
    KillTimer(nullptr, timer);
    vekt::longWorkStarts = nullptr;
    watch = nullptr;

    if (!c.onWindowsThread) {
      EXPECT_TRUE(w.started) << "the work ran without a thread of its own";
      EXPECT_TRUE(w.offTheWindowsThread);
      EXPECT_GE(w.turnsWhileBusy.load(), kTurns) << "the window's loop stood still while the work ran";
      EXPECT_TRUE(w.saidWorking) << "the status bar did not say the work was under way";
    }
    EXPECT_FALSE(main->busy);
    switch (c.whole) {
      case Whole::someText:
        EXPECT_GT(text(vekt::kOutDat).size(), 10u);
        break;
      case Whole::sameBytes:
        EXPECT_TRUE(bytes(vekt::kOutDat) == input);
        break;
      case Whole::reversedBytes:
        EXPECT_TRUE(bytes(vekt::kOutDat) == qv::ByteVector(input.rbegin(), input.rend()));
        break;
      case Whole::textAsBytes:
        EXPECT_TRUE(bytes(vekt::kOutDat) == asBytes(inText));
        break;
      case Whole::swapped:
        EXPECT_TRUE(bytes(vekt::kOutDat) == input);
        EXPECT_TRUE(bytes(vekt::kInDat) == other);
        break;
      case Whole::xored: {
        qv::ByteVector xored = other;
        for (std::size_t i = 0; i < xored.size(); ++i) xored[i] ^= input[i];
        EXPECT_TRUE(bytes(vekt::kOutDat) == xored);
        break;
      }
      case Whole::fileInIn:
        EXPECT_TRUE(bytes(vekt::kInDat) == input) << status();
        break;
      case Whole::selection: {
        DWORD from = 0, to = 0;
        SendMessageA(in, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        EXPECT_EQ(to, GetWindowTextLengthA(in));
        EXPECT_EQ(to - from, std::strlen(c.marked));
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, LongWork, ::testing::ValuesIn(kCases), [](const auto& param) {
  std::string name;
  for (const char* p = param.param.name; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

}  // namespace
