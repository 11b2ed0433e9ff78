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
// A timer asks for a turn every millisecond.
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

struct BoxCommand {
  const char* name;
  unsigned id;
  std::size_t bytes;
  bool digitRun;       // IN_DAT as one run of hex digits
  const char* marked;  // a word marked at IN_DAT's start, found again at its end
};
const BoxCommand kBoxCommands[] = {
    {"CRC16", cmd::crc16, 1000000, false, nullptr},
    {"CMS encrypt", cmd::cmsEncrypt, 1000000, false, nullptr},
    {"symmetric encrypt", cmd::symmetricEncrypt, 1000000, false, nullptr},
    {"C++ code", cmd::toCppCode, 1000000, false, nullptr},
    {"CBEFF decode", cmd::cbeffDecode, 2900000, false, nullptr},
    {"ascii to hex", cmd::asciiToHex, 2900000, false, nullptr},
    {"base8192 uncompress", cmd::base8192Uncompress, 2900000, false, nullptr},
    {"reverse", cmd::reverseInToOut, 2900000, false, nullptr},
    {"cleanup hex", cmd::cleanupHex, 2900000, false, nullptr},
    {"cleanup of a digit run", cmd::cleanupHex, 100000, true, nullptr},
    {"forward find", cmd::forwardFind, 2900000, false, "needle"},
};

void setBoxText(vekt& w, int box, const std::string& text) {
  w.box(box)->SmartWin::AspectText<vekt::TextBox>::setText(text);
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
  std::vector<unsigned char> data(c.bytes);
  unsigned x = 5;
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  double longestThread = 0, longestWall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (c.digitRun)
      setBoxText(w, vekt::kInDat, qv::test::toHex(data));
    else
      w.setBoxBytes(data, vekt::kInDat);
    setBoxText(w, vekt::kOutDat, "");
    const HWND in = w.box(vekt::kInDat)->handle();
    if (c.marked) {
      setBoxText(w, vekt::kInDat, std::string(c.marked) + "\r\n" + w.box(vekt::kInDat)->getText() + c.marked);
      SendMessageA(in, EM_SETSEL, 0, static_cast<LPARAM>(std::strlen(c.marked)));
    }
    for (int box : {vekt::kInDat, vekt::kOutDat})
      while (!qv::ui::editShowsWholeText(w.box(box)->handle())) qv::ui::processEvents();
    w.box(vekt::kInDat)->setFocus();
    state.ResumeTiming();
    Turns turns;
    gTurns = &turns;
    const UINT_PTR timer = SetTimer(nullptr, 0, 1, &turnTick);
    w.onMenuCommand(w.menu, c.id);
    turns.turn();
    while (!qv::ui::editShowsWholeText(w.box(vekt::kOutDat)->handle())) {
      qv::ui::processEvents();
      turns.turn();
    }
    KillTimer(nullptr, timer);
    gTurns = nullptr;
    longestThread = std::max(longestThread, turns.thread);
    longestWall = std::max(longestWall, turns.wall);
    if (!c.marked && w.box(vekt::kOutDat)->getText().size() < 10) state.SkipWithError("no output");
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
