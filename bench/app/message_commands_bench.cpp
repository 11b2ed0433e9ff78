// Whole certificate and message commands in the main window (offscreen),
// each beside the openssl pipeline that does the same work, in one run:
// - listing every certificate of the system's CA bundle, carried in a
//   certificates-only SignedData in IN_DAT ("Decode SignedMessage") against
//   `openssl crl2pkcs7 -nocrl -certfile <bundle> | openssl pkcs7
//   -print_certs -text -noout`;
// - verifying a 3,000,000-byte attached SignedData in IN_DAT ("Verify
//   SignedMessage") against `openssl cms -verify -noverify`.
// A command's time runs until OUT_DAT shows all of its text and is painted;
// its peak
// is the process's resident size above what it was before the command.
// The process's own peak is measured as openssl's is: /usr/bin/time's
// maximum resident size of a fresh run of this program that starts the
// window, opens the input's file into IN_DAT with File > Open, runs the
// command once from the menu, waits until OUT_DAT shows all of its text and
// clicks into it, as a user looking at the result does
// (fresh_process_peak_MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/command_ids.h"
#include "app/resident_size.h"
#include "app/vekt.h"
#include "qv/ui.h"

extern char** environ;

namespace {

using appbench::resetPeak;
using appbench::statusKb;

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::size_t kContent = 3000000;

std::string gDir;

// Starts a program; stdin and stdout as given (-1: /dev/null), stderr to
// /dev/null.
pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True when it exited with 0.
bool finished(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A peer program's own peak resident size: a child's rusage would also hold
// this large process's, which it was started from, so /usr/bin/time, a small
// process, measures it and writes it (kB) into `file`.
const char kTime[] = "/usr/bin/time";

std::vector<std::string> measured(const std::string& file, std::vector<std::string> args) {
  if (access(kTime, X_OK) != 0) return args;
  args.insert(args.begin(), {kTime, "-f", "%M", "-o", file});
  return args;
}

long measuredKb(const std::string& file) {
  std::ifstream in(file);
  long kb = -1;
  in >> kb;
  return kb;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each box's Qt widget, looked up while the boxes are small: asking for it
// makes Qt's copy of the box's text whole.
std::map<int, QWidget*> gShown;

vekt& window() {
  static vekt* w = [] {
    SmartWin::Application::instance();
    qv::ui::test::setScripted(true);
    auto* v = new vekt;
    v->createMainWindow();
    qv::ui::processEvents();
    for (int box : {vekt::kInDat, vekt::kOutDat}) gShown[box] = qv::ui::widgetOf(v->box(box)->handle());
    return v;
  }();
  return *w;
}

// A box as the user sees it: the loop turns until the box shows all of its
// text, and the box is painted.
void showWhole(int box) {
  const HWND h = window().box(box)->handle();
  qv::ui::processEvents();
  while (!qv::ui::editShowsWholeText(h)) qv::ui::processEvents();
  gShown.at(box)->repaint();
}

// IN_DAT as the user would have it before the command.
void setInDat(const std::string& bytes) {
  window().setBoxBytes(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                       vekt::kInDat);
  showWhole(vekt::kInDat);
}

// One command, timed until OUT_DAT holds all of its text. Each starts from
// empty result boxes, as after a fresh start, with freed memory given back;
// the peak resident size above the start goes into `peakKb`, the process's
// whole peak into `processKb`, the time in the handler itself (before the
// box shows the text) into `commandMs`.
void runCommand(benchmark::State& state, unsigned id, long& peakKb, long& processKb, double& commandMs) {
  vekt& w = window();
  state.PauseTiming();
  for (int box : {vekt::kOutDat, vekt::kCert}) w.box(box)->SmartWin::AspectText<vekt::TextBox>::setText("");
  qv::ui::processEvents();
  malloc_trim(0);
  const long before = statusKb("VmRSS");
  resetPeak();
  state.ResumeTiming();
  const auto start = std::chrono::steady_clock::now();
  w.onMenuCommand(w.menu, id);
  commandMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The box shows its text on the next turn of the loop.
  showWhole(vekt::kOutDat);
  state.PauseTiming();
  const long peak = statusKb("VmHWM");
  peakKb = std::max(peakKb, peak - before);
  processKb = std::max(processKb, peak);
  state.ResumeTiming();
}

// A left click in the middle of a box, on whatever shows its text.
void clickInto(int box) {
  QWidget* shown = gShown.at(box);
  const QPoint middle = shown->rect().center();
  QWidget* at = shown->childAt(middle);
  if (!at) at = shown;
  const QPointF local(at->mapFrom(shown, middle));
  const QPointF global(shown->mapToGlobal(middle));
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(at, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(at, &release);
  qv::ui::processEvents();
}

const char kOneCommand[] = "--one-command";

// The fresh run: this program started again with kOneCommand, the command's
// id and the input's file. Its peak (kB), or -1.
long freshProcessKb(unsigned id, const std::string& input) {
  const std::string file = gDir + "/fresh.kb";
  std::remove(file.c_str());
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || access(kTime, X_OK) != 0) return -1;
  const pid_t pid = spawn(measured(file, {self, kOneCommand, std::to_string(id), input}), -1, -1);
  return finished(pid) ? measuredKb(file) : -1;
}

// In the fresh run: as a user does it, File > Open of the input into IN_DAT
// (hex editing is on from the start), then the command, each from the menu
// bar, without the benchmark's own memory.
int runOnce(unsigned id, const std::string& input) {
  vekt& w = window();
  const HWND hwnd = w.handle();
  w.box(vekt::kInDat)->setFocus();
  qv::ui::test::answerNextFileDialog(input);
  if (!qv::ui::test::clickMenuItem(hwnd, cmd::open)) return 1;
  showWhole(vekt::kInDat);
  if (qv::ui::editText(w.box(vekt::kInDat)->handle()).size() < 2) return 1;
  w.box(vekt::kInDat)->setFocus();
  if (!qv::ui::test::clickMenuItem(hwnd, id)) return 1;
  showWhole(vekt::kOutDat);
  clickInto(vekt::kOutDat);
  return qv::ui::editText(window().box(vekt::kOutDat)->handle()).size() > 1 ? 0 : 1;
}

void freshProcessCounter(benchmark::State& state, unsigned id, const std::string& input) {
  const long kb = freshProcessKb(id, input);
  if (kb > 0) state.counters["fresh_process_peak_MiB"] = static_cast<double>(kb) / 1024.0;
}

struct Bundle {
  std::string p7;  // DER of the certificates-only SignedData
  int count = 0;
  Bundle() {
    const std::string der = gDir + "/bundle.p7";
    const pid_t pid =
        spawn({"openssl", "crl2pkcs7", "-nocrl", "-certfile", kBundle, "-outform", "DER", "-out", der}, -1, -1);
    if (!finished(pid)) return;
    p7 = readFile(der);
    const std::string pem = readFile(kBundle);
    for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++count;
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_ListCaBundleCommand(benchmark::State& state) {
  Bundle& b = bundle();
  if (b.p7.empty()) {
    state.SkipWithError("no CA bundle");
    return;
  }
  setInDat(b.p7);
  long peakKb = 0, processKb = 0;
  double commandMs = 0;
  for (auto _ : state) runCommand(state, cmd::decodeSignedMessage, peakKb, processKb, commandMs);
  state.counters["handler_ms"] = commandMs / static_cast<double>(state.iterations());
  const std::string text = window().box(vekt::kOutDat)->getText();
  if (text.find(std::to_string(b.count) + " certificates included.") == std::string::npos)
    state.SkipWithError("the listing is not there");
  state.counters["certificates"] = b.count;
  state.counters["characters"] = static_cast<double>(text.size());
  state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["process_peak_MiB"] = static_cast<double>(processKb) / 1024.0;
  freshProcessCounter(state, cmd::decodeSignedMessage, gDir + "/bundle.p7");
}
BENCHMARK(BM_ListCaBundleCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two openssl programs joined by a pipe, without a shell.
void BM_OpensslListCaBundle(benchmark::State& state) {
  if (bundle().p7.empty()) {
    state.SkipWithError("no CA bundle");
    return;
  }
  long peakKb = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const std::string firstFile = gDir + "/first.kb", secondFile = gDir + "/second.kb";
    const pid_t first =
        spawn(measured(firstFile, {"openssl", "crl2pkcs7", "-nocrl", "-certfile", kBundle}), -1, fds[1]);
    const pid_t second =
        spawn(measured(secondFile, {"openssl", "pkcs7", "-print_certs", "-text", "-noout"}), fds[0], -1);
    close(fds[0]);
    close(fds[1]);
    const bool ok = finished(first) & finished(second);
    peakKb = std::max(peakKb, measuredKb(firstFile) + measuredKb(secondFile));
    if (!ok) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  state.counters["certificates"] = bundle().count;
  state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
}
BENCHMARK(BM_OpensslListCaBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Message {
  std::string path, bytes;
  Message() {
    const std::string data = gDir + "/data.bin", key = gDir + "/key.pem", cert = gDir + "/cert.pem";
    path = gDir + "/signed.p7";
    std::string content(kContent, '\0');
    std::mt19937 gen(7);
    for (char& c : content) c = static_cast<char>(gen());
    std::ofstream(data, std::ios::binary) << content;
    if (!finished(spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bench", "-days", "1",
                         "-keyout", key, "-out", cert},
                        -1, -1)) ||
        !finished(spawn({"openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER", "-in",
                         data, "-signer", cert, "-inkey", key, "-out", path},
                        -1, -1)))
      return;
    bytes = readFile(path);
  }
};

Message& message() {
  static Message m;
  return m;
}

void BM_VerifySignedMessage3MBCommand(benchmark::State& state) {
  Message& m = message();
  if (m.bytes.size() <= kContent) {
    state.SkipWithError("openssl could not make the message");
    return;
  }
  setInDat(m.bytes);
  long peakKb = 0, processKb = 0;
  double commandMs = 0;
  for (auto _ : state) runCommand(state, cmd::verifySignedMessage, peakKb, processKb, commandMs);
  state.counters["handler_ms"] = commandMs / static_cast<double>(state.iterations());
  const std::string text = window().box(vekt::kOutDat)->getText();
  if (text.find("VerifyMessage() gave true.") == std::string::npos || text.size() < 3 * kContent)
    state.SkipWithError("not verified");
  state.counters["characters"] = static_cast<double>(text.size());
  state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["process_peak_MiB"] = static_cast<double>(processKb) / 1024.0;
  freshProcessCounter(state, cmd::verifySignedMessage, m.path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}
BENCHMARK(BM_VerifySignedMessage3MBCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslCmsVerify3MB(benchmark::State& state) {
  Message& m = message();
  if (m.bytes.size() <= kContent) {
    state.SkipWithError("openssl could not make the message");
    return;
  }
  long peakKb = 0;
  for (auto _ : state) {
    const std::string file = gDir + "/verify.kb";
    if (!finished(spawn(measured(file, {"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
                                        m.path, "-out", "/dev/null"}),
                        -1, -1))) {
      state.SkipWithError("openssl cms -verify failed");
      return;
    }
    peakKb = std::max(peakKb, measuredKb(file));
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}
BENCHMARK(BM_OpensslCmsVerify3MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the runs: each command's time against its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_ListCaBundleCommand", "BM_OpensslListCaBundle");
    ratio("BM_VerifySignedMessage3MBCommand", "BM_OpensslCmsVerify3MB");
  }

 private:
  void ratio(const std::string& ours, const std::string& peer) {
    const auto a = times_.find(ours + "/real_time"), b = times_.find(peer + "/real_time");
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s takes %.2f times the time of %s\n", ours.c_str(), a->second / b->second, peer.c_str());
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kOneCommand) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // As the program sets its memory up.
    vekt::giveLargeBuffersBack();
    return runOnce(static_cast<unsigned>(std::stoul(argv[2])), argv[3]);
  }
  // Large buffers from fresh memory each time, as in a new process: glibc
  // would otherwise raise its threshold after the first large free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char pattern[] = "/tmp/qv-msg-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gDir = pattern;
  setenv("QV_SETTING_CRYPTO_CONTAINER_DIR", (gDir + "/containers").c_str(), 1);
  setenv("QV_SETTING_CRYPTO_STORE_DIR", (gDir + "/stores").c_str(), 1);
  // Settings of its own: what the commands store on first need (the
  // exchange key) must not land in the user's file.
  setenv("QUORVELAN_SETTINGS", (gDir + "/settings.ini").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
