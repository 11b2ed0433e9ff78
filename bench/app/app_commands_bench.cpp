// Menu commands run in the main window (offscreen), each against the peer
// program that does the same work, with the ratio of their throughputs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "app/vekt.h"
#include "qv/ui.h"
#include "support/hex.h"
#include "support/key_blob.h"
#include "support/program.h"

namespace {

constexpr std::size_t kFileSize = 200u << 20;
// A full box: its 9,000,000 characters of hex hold about this many bytes.
constexpr std::size_t kBoxBytes = 3000000;

std::string gDir;
vekt* gWindow = nullptr;

vekt& window() {
  if (!gWindow) {
    SmartWin::Application::instance();
    qv::ui::test::setScripted(true);
    gWindow = new vekt;
    gWindow->createMainWindow();
    // On a real display the window is mapped and laid out meanwhile.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         std::chrono::steady_clock::now() < until;)
      qv::ui::processEvents();
  }
  return *gWindow;
}

const std::string& bigFile() {
  static const std::string path = [] {
    const std::string p = gDir + "/data.bin";
    std::vector<char> block(1 << 20);
    unsigned x = 1;
    for (char& c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

// Runs a program with its output thrown away; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool ok = qvtest::waitProgram(qvtest::startProgram(args, -1, devnull)) == 0;
  if (devnull >= 0) close(devnull);
  return ok;
}

void BM_HashFileCommand(benchmark::State& state) {
  vekt& w = window();
  const std::string& path = bigFile();
  w.setHashAlgorithm(cmd::hashSha256);
  for (auto _ : state) {
    qv::ui::test::answerNextFileDialog(path);
    w.onMenuCommand(w.menu, cmd::hashFile);
    if (w.box(vekt::kOutDat)->getText().size() != 32 * 3 + 2) state.SkipWithError("no hash");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_HashFileCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstSha256(benchmark::State& state) {
  const std::string& path = bigFile();
  for (auto _ : state) {
    if (!run({"openssl", "dgst", "-sha256", path})) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BoxCipher {
  unsigned item;
  const char* key;
  const char* openssl;
  int ivBytes;
};
const BoxCipher kBoxCiphers[] = {
    {cmd::cipherAes256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "-aes-256-cbc", 16},
    {cmd::cipherTripleDes, "0123456789abcdeffedcba987654321089abcdef01234567", "-des-ede3-cbc", 8},
};

std::vector<unsigned char> boxData() {
  std::vector<unsigned char> data(kBoxBytes);
  unsigned x = 3;
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  return data;
}

// The Encrypt command on a full IN_DAT: parse, encrypt, write OUT_DAT.
void BM_EncryptCommand(benchmark::State& state) {
  const BoxCipher& c = kBoxCiphers[state.range(0)];
  vekt& w = window();
  std::vector<unsigned char> key;
  for (const char* k = c.key; k[0] && k[1]; k += 2)
    key.push_back(static_cast<unsigned char>(std::stoi(std::string(k, 2), nullptr, 16)));
  w.setBoxBytes(key, vekt::kSymKey);
  w.setBoxBytes(boxData(), vekt::kInDat);
  w.setCipher(c.item);
  w.setPadding(cmd::padPkcs5Cbc);
  for (auto _ : state) {
    w.onMenuCommand(w.menu, cmd::symmetricEncrypt);
    if (w.box(vekt::kOutDat)->getText().size() < 3 * kBoxBytes) state.SkipWithError("no ciphertext");
  }
  state.SetLabel(c.openssl + 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBoxBytes));
}
BENCHMARK(BM_EncryptCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslEnc(benchmark::State& state) {
  const BoxCipher& c = kBoxCiphers[state.range(0)];
  static const std::string in = [] {
    const std::string path = gDir + "/box.bin";
    const auto data = boxData();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
  }();
  const std::string out = gDir + "/box.enc";
  for (auto _ : state) {
    if (!run({"openssl", "enc", c.openssl, "-K", c.key, "-iv",
              std::string(2 * static_cast<std::size_t>(c.ivBytes), '0'), "-in", in, "-out", out}))
      state.SkipWithError("openssl failed");
  }
  state.SetLabel(c.openssl + 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBoxBytes));
}
BENCHMARK(BM_OpensslEnc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's thread while a command works on a full box: the longest it
// went between two turns of its loop, in its own processor time (what
// other processes take from the machine plays no part) and on the clock.
// A timer asks for a turn every millisecond. The command is clicked in the
// menu, as a user clicks it, and the loop turns until both boxes show all
// of their text and a while after, so that the paint that follows counts
// too. Runs offscreen, or on a real display with QT_QPA_PLATFORM=xcb
// (bench/app/window_turns.sh starts one).
struct Turns {
  static double threadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  static double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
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
Turns* gTurns = nullptr;
void CALLBACK turnTick(HWND, UINT, UINT_PTR, DWORD) {
  if (gTurns) gTurns->turn();
}

// What IN_DAT (and OUT_DAT) hold before the command.
enum class Input {
  bytes,              // IN_DAT the boxes' hex of `bytes` bytes
  digitRun,           // IN_DAT as one run of hex digits
  marked,             // a word marked at IN_DAT's start, found again at its end
  markedInQt,         // the same, the box's text given whole to Qt (as a click does)
  signedMessage,      // IN_DAT a signed message of `bytes` bytes of content
  bothFull,           // IN_DAT and OUT_DAT each the hex of `bytes` bytes
  textFile,           // a file of `bytes` characters of text, hex editing off
  binaryFile,         // a file of `bytes` bytes, hex editing on
  binaryFileIntoHex,  // the same, inserted amid 1 MB of hex that Qt holds whole
  none,               // nothing: the case sets OUT_DAT's text itself
  selectedAll,        // IN_DAT the hex of `bytes` bytes, all of it marked
  clipboard,          // the clipboard the hex of `bytes` bytes, IN_DAT's text marked
  markedAtEnd,        // a word marked at IN_DAT's end, found again at its start
};

struct BoxCommand {
  const char* name;
  unsigned id;  // the menu item; 0 sets OUT_DAT to the hex of `bytes` bytes
  std::size_t bytes;
  Input input;
};
const BoxCommand kBoxCommands[] = {
    {"CRC16", cmd::crc16, 1000000, Input::bytes},
    {"CMS encrypt", cmd::cmsEncrypt, 1000000, Input::bytes},
    {"symmetric encrypt", cmd::symmetricEncrypt, 1000000, Input::bytes},
    {"C++ code", cmd::toCppCode, 1000000, Input::bytes},
    {"CBEFF decode", cmd::cbeffDecode, 2900000, Input::bytes},
    {"ascii to hex", cmd::asciiToHex, 2900000, Input::bytes},
    {"base8192 uncompress", cmd::base8192Uncompress, 2900000, Input::bytes},
    {"reverse", cmd::reverseInToOut, 2900000, Input::bytes},
    {"cleanup hex", cmd::cleanupHex, 2900000, Input::bytes},
    {"cleanup of a digit run", cmd::cleanupHex, 100000, Input::digitRun},
    {"forward find", cmd::forwardFind, 2900000, Input::marked},
    {"forward find in Qt's copy", cmd::forwardFind, 2900000, Input::markedInQt},
    {"DER decode of a signed message", cmd::derDecode, 2900000, Input::signedMessage},
    {"BER format of a signed message", cmd::berFormat, 2900000, Input::signedMessage},
    {"decode signed message", cmd::decodeSignedMessage, 2900000, Input::signedMessage},
    {"swap", cmd::swapData, 2900000, Input::bothFull},
    {"insert of a text file", cmd::insert, 3000000, Input::textFile},
    {"insert of a binary file", cmd::insert, 2900000, Input::binaryFile},
    {"insert of a binary file amid hex", cmd::insert, 1900000, Input::binaryFileIntoHex},
    {"open of a text file", cmd::open, 3000000, Input::textFile},
    {"open of a binary file", cmd::open, 2900000, Input::binaryFile},
    {"set a box's text", 0, 2900000, Input::none},
    // The other commands on a full box: none of them may hold the window.
    {"FASC-N decode", cmd::fascnDecode, 2900000, Input::bytes},
    {"CHUID decode", cmd::chuidDecode, 2900000, Input::bytes},
    {"security object", cmd::securityObject, 2900000, Input::bytes},
    {"certificate object", cmd::certificateObject, 2900000, Input::bytes},
    {"biometric decode", cmd::biometricDecode, 2900000, Input::bytes},
    {"EFTS decode", cmd::eftsDecode, 2900000, Input::bytes},
    {"symmetric decrypt", cmd::symmetricDecrypt, 2900000, Input::bytes},
    {"hash data", cmd::hashData, 2900000, Input::bytes},
    {"XOR all", cmd::xorAll, 2900000, Input::bytes},
    {"XOR in and out", cmd::xorInOut, 2900000, Input::bothFull},
    {"reverse out to in", cmd::reverseOutToIn, 2900000, Input::bothFull},
    {"Java code", cmd::toJavaCode, 1000000, Input::bytes},
    {"hex to ascii", cmd::hexToAscii, 2900000, Input::bytes},
    {"base64 encode", cmd::base64Encode, 2900000, Input::bytes},
    {"base64 decode", cmd::base64Decode, 2900000, Input::bytes},
    {"gzip compress", cmd::gzipCompress, 2900000, Input::bytes},
    {"base8192 compress", cmd::base8192Compress, 1000000, Input::bytes},
    {"CMS decrypt", cmd::cmsDecrypt, 2900000, Input::bytes},
    {"verify signed message", cmd::verifySignedMessage, 2900000, Input::signedMessage},
    {"reverse find", cmd::reverseFind, 2900000, Input::markedAtEnd},
    {"copy", cmd::copy, 2900000, Input::selectedAll},
    {"cut", cmd::cut, 2900000, Input::selectedAll},
    {"paste", cmd::paste, 2900000, Input::clipboard},
};

void setBoxText(vekt& w, int box, const std::string& text) {
  w.box(box)->SmartWin::AspectText<vekt::TextBox>::setText(text);
}

std::vector<unsigned char> patternBytes(std::size_t n, unsigned seed) {
  std::vector<unsigned char> data(n);
  unsigned x = seed;
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  return data;
}

void showWhole(vekt& w) {
  for (int box : {vekt::kInDat, vekt::kOutDat})
    while (!qv::ui::editShowsWholeText(w.box(box)->handle())) qv::ui::processEvents();
}

// A message signed with CERT's key, `content` bytes of content.
const qv::ByteVector& signedMessage(vekt& w, std::size_t content) {
  static std::map<std::size_t, qv::ByteVector> made;
  auto [at, fresh] = made.try_emplace(content);
  if (fresh) {
    w.setBoxBytes(patternBytes(content, 9), vekt::kInDat);
    w.onMenuCommand(w.menu, cmd::signMessage);
    showWhole(w);
    at->second = w.boxBytes(vekt::kOutDat);
  }
  return at->second;
}

// A file of `size` characters: lines of 64 letters, or bytes.
const std::string& inputFile(std::size_t size, bool text) {
  static std::map<std::pair<std::size_t, bool>, std::string> made;
  auto [at, fresh] = made.try_emplace({size, text});
  if (fresh) {
    at->second = gDir + "/input-" + std::to_string(size) + (text ? ".txt" : ".bin");
    std::vector<unsigned char> data = patternBytes(size, 11);
    if (text)
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 65 == 64 ? '\n' : 'a' + data[i] % 26;
    std::ofstream(at->second, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  return at->second;
}

void setHexEditing(vekt& w, bool on) {
  if (w.hexEditing != on) w.onMenuCommand(w.menu, cmd::hexEditing);
}

// Each command on its full box, with the window's longest turn meanwhile.
void BM_WindowTurnDuringCommand(benchmark::State& state) {
  const BoxCommand& c = kBoxCommands[state.range(0)];
  vekt& w = window();
  static const bool ready = [&w] {
    w.onMenuCommand(w.menu, cmd::generateSelfSignedCert);
    return !w.boxBytes(vekt::kCert).empty();
  }();
  if (!ready) {
    state.SkipWithError("no certificate");
    return;
  }
  // AES-128 with its key, whatever the benchmarks before chose.
  std::vector<unsigned char> key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 17 + 3);
  w.setBoxBytes(key, vekt::kSymKey);
  w.setCipher(cmd::cipherAes128);
  w.setPadding(cmd::padPkcs5Cbc);
  const std::vector<unsigned char> data = patternBytes(c.bytes, 5);
  const qv::ByteVector message = c.input == Input::signedMessage ? signedMessage(w, c.bytes) : qv::ByteVector();
  const std::string file =
      c.input == Input::textFile || c.input == Input::binaryFile || c.input == Input::binaryFileIntoHex
          ? inputFile(c.bytes, c.input == Input::textFile)
          : "";
  const HWND in = w.box(vekt::kInDat)->handle();
  double longestThread = 0, longestWall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setHexEditing(w, c.input != Input::textFile);
    setBoxText(w, vekt::kInDat, vekt::kSampleInput);
    setBoxText(w, vekt::kOutDat, "");
    switch (c.input) {
      case Input::bytes:
        w.setBoxBytes(data, vekt::kInDat);
        break;
      case Input::digitRun:
        setBoxText(w, vekt::kInDat, qv::test::toHex(data));
        break;
      case Input::marked:
      case Input::markedInQt:
        w.setBoxBytes(data, vekt::kInDat);
        setBoxText(w, vekt::kInDat, "needle\r\n" + w.box(vekt::kInDat)->getText() + "needle");
        if (c.input == Input::markedInQt) qv::ui::widgetOf(in);
        SendMessageA(in, EM_SETSEL, 0, 6);
        break;
      case Input::signedMessage:
        w.setBoxBytes(message, vekt::kInDat);
        break;
      case Input::bothFull:
        w.setBoxBytes(data, vekt::kInDat);
        w.setBoxBytes(patternBytes(c.bytes, 6), vekt::kOutDat);
        break;
      case Input::binaryFileIntoHex:
        w.setBoxBytes(patternBytes(1000000, 7), vekt::kInDat);
        qv::ui::widgetOf(in);
        SendMessageA(in, EM_SETSEL, 1500000, 1500000);
        qv::ui::test::answerNextFileDialog(file);
        break;
      case Input::textFile:
      case Input::binaryFile:
        // The caret after IN_DAT's text: the file goes at its end.
        SendMessageA(in, EM_SETSEL, GetWindowTextLengthA(in), GetWindowTextLengthA(in));
        qv::ui::test::answerNextFileDialog(file);
        break;
      case Input::none:
        break;
      case Input::selectedAll:
        w.setBoxBytes(data, vekt::kInDat);
        SendMessageA(in, EM_SETSEL, 0, -1);
        break;
      case Input::clipboard: {
        std::string text;
        qv::formatHex(data.data(), static_cast<int>(data.size()), text);
        SmartWin::ClipBoard::setText(text, &w);
        SendMessageA(in, EM_SETSEL, 0, -1);
        break;
      }
      case Input::markedAtEnd: {
        w.setBoxBytes(data, vekt::kInDat);
        setBoxText(w, vekt::kInDat, "needle\r\n" + w.box(vekt::kInDat)->getText() + "needle");
        const int length = GetWindowTextLengthA(in);
        SendMessageA(in, EM_SETSEL, length - 6, length);
        break;
      }
    }
    showWhole(w);
    w.box(vekt::kInDat)->setFocus();
    qv::ui::processEvents();
    state.ResumeTiming();
    Turns turns;
    gTurns = &turns;
    const UINT_PTR timer = SetTimer(nullptr, 0, 1, &turnTick);
    if (c.id == 0)
      w.setBoxBytes(data, vekt::kOutDat);
    else if (!qv::ui::test::clickMenuItem(w.handle(), c.id))
      state.SkipWithError("the menu item is greyed");
    // The click's message runs the command in the loop's next turn.
    qv::ui::processEvents();
    turns.turn();
    auto whole = [&w, in] {
      return !w.busy && qv::ui::editShowsWholeText(in) && qv::ui::editShowsWholeText(w.box(vekt::kOutDat)->handle());
    };
    while (!whole()) {
      qv::ui::processEvents();
      turns.turn();
    }
    state.PauseTiming();
    // What follows the last piece (the paint of the result) counts too.
    for (const double until = Turns::wallMs() + 100; Turns::wallMs() < until;) {
      qv::ui::processEvents();
      turns.turn();
    }
    state.ResumeTiming();
    KillTimer(nullptr, timer);
    gTurns = nullptr;
    longestThread = std::max(longestThread, turns.thread);
    longestWall = std::max(longestWall, turns.wall);
    if (c.input != Input::marked && c.input != Input::markedInQt && c.input != Input::markedAtEnd &&
        c.input != Input::selectedAll && w.box(vekt::kOutDat)->getText().size() < 10 &&
        w.box(vekt::kInDat)->getText().size() < 10)
      state.SkipWithError("no output");
  }
  state.SetLabel(c.name);
  state.counters["turn_cpu_ms"] = longestThread;
  state.counters["turn_wall_ms"] = longestWall;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_WindowTurnDuringCommand)
    ->DenseRange(0, static_cast<int>(std::size(kBoxCommands)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prints, after the runs, each command's throughput as a share of its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_HashFileCommand", "BM_OpensslDgstSha256");
    ratio("BM_EncryptCommand", "BM_OpensslEnc");
  }

 private:
  // Each run of `ours` against the peer's run with the same arguments and
  // aggregate.
  void ratio(const std::string& ours, const std::string& peer) {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(ours, 0) != 0 || name.find("_stddev") != std::string::npos ||
          name.find("_cv") != std::string::npos)
        continue;
      const std::string peerName = peer + name.substr(ours.size());
      auto it = rates_.find(peerName);
      if (it == rates_.end() || it->second <= 0) continue;
      std::printf("%s / %s = %.1f%%\n", name.c_str(), peerName.c_str(), 100.0 * rate / it->second);
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char pattern[] = "/tmp/qv-app-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gDir = pattern;
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (gDir + "/containers").c_str(), 1);
  // The plain-key exchange key the symmetric commands need.
  setenv("QV_SETTING_CRYPTO_EXCHANGE_KEY", qv::test::toHex(qv::test::exponentOneBlob()).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
