// File > Open of a 50 MB file in hex mode (about 155 million characters):
// the time until Qt holds the start of the text, until the box shows all of
// it (drawn from the box's own text) and is painted, and the process's peak
// resident size meanwhile. Offscreen unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/resident_size.h"
#include "app/vekt.h"
#include "qv/ui.h"

namespace {

using appbench::resetPeak;
using appbench::statusKb;

// 50 times 1,048,576, so 52,428,800 bytes.
constexpr std::size_t kFileBytes = 50u << 20;

// The fixed seed gives the same bytes on every run, so results can be compared. The chunk holds
// 131,072 eight-byte words, 1 MiB, and is refilled before each write, so the file takes 50 writes.
std::string writeFile(const std::filesystem::path& dir) {
  const std::string path = (dir / "big.bin").string();
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> chunk(1u << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < kFileBytes;) {
    for (auto& v : chunk) v = random();
    const std::size_t n = std::min(kFileBytes - written, chunk.size() * sizeof chunk[0]);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return path;
}

void BM_Open50MBFileInHex(benchmark::State& state) {
  // Qt picks its platform when the application object is created, so the variable has to be set
  // before that. A value already in the environment is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SmartWin::Application::instance();
  qv::ui::test::setScripted(true);
  char pattern[] = "/tmp/qv-open-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = pattern;
  const std::string path = writeFile(dir);

  auto* main = new vekt;
  main->createMainWindow();
  const HWND hwnd = main->handle();
  qv::ui::processEvents();
  // Fetched once, before the timed loop, because the first wait reads this widget's document
  // directly. The cast gives null if the box is shown by another kind of widget.
  auto* shown = qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(main->box(0)->handle()));
  if (!shown) {
    state.SkipWithError("no edit widget");
    return;
  }

  double firstSeconds = 0, allSeconds = 0;
  long peakKb = 0;
  std::size_t characters = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The box must be empty before each pass: an empty QTextDocument counts one character, its
    // closing paragraph mark, and the first wait below ends as soon as the count passes 1. Text
    // left over would end it at once.
    main->box(0)->SmartWin::AspectText<vekt::TextBox>::setText("");
    qv::ui::processEvents();
    resetPeak();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    main->box(0)->setFocus();
    qv::ui::test::answerNextFileDialog(path);
    qv::ui::test::clickMenuItem(hwnd, 1);
    // The start of the text shows first; the rest follows a piece a turn.
    while (shown->document()->characterCount() <= 1) QCoreApplication::sendPostedEvents();
    // Both times count from the same start, so the second one includes the first.
    firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (!qv::ui::editShowsWholeText(main->box(0)->handle())) qv::ui::processEvents();
    shown->repaint();
    allSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // Read before the text is fetched for the check, so that whatever the fetch needs stays out of
    // the peak.
    peakKb = std::max(peakKb, statusKb("VmHWM"));
    characters = main->box(0)->getText().size();
    // Hex takes at least two digits a byte, so fewer than 104,857,600 characters means that part
    // of the file is missing.
    if (characters < 2 * kFileBytes || !qv::ui::editShowsWholeText(main->box(0)->handle())) {
      state.SkipWithError("the text was not read or not shown");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["seconds_to_show"] = firstSeconds;
  state.counters["seconds_to_show_all"] = allSeconds;
  state.counters["peak_rss_MB"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["characters"] = static_cast<double>(characters);
  DestroyWindow(hwnd);
  qv::ui::processEvents();
  std::filesystem::remove_all(dir);
}

// A single pass, so the two times in the counters, which each pass overwrites, describe the whole
// run.
BENCHMARK(BM_Open50MBFileInHex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
