// A box filled to its 9,000,000-character limit and read back, with the
// loop shown the text in between (a text this long set whole is drawn from
// the box's own text; the offscreen platform unless QT_QPA_PLATFORM says
// otherwise).
#include <benchmark/benchmark.h>

#include <QPlainTextEdit>

#include <cstdlib>
#include <string>

#include "qv/ui.h"
#include "win32/user32.h"

namespace {

void startQt() {
  static bool started = false;
  if (started) return;
  started = true;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "bench_user32_edit";
  static char* argv[] = {name, nullptr};
  qv::ui::initApplication(argc, argv);
}

LRESULT CALLBACK plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// Hex text as the program writes it: 16 bytes a line, CR LF at the end.
std::string hexText(std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string t;
  t.reserve(n);
  unsigned i = 0;
  while (t.size() + 3 <= n) {
    t += digits[(i >> 4) & 15];
    t += digits[i & 15];
    ++i;
    if (i % 16 == 0)
      t += "\r\n";
    else
      t += ' ';
  }
  t.resize(n, '0');
  return t;
}

void run(benchmark::State& state, const std::string& text) {
  startQt();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = plainProc;
  wc.lpszClassName = "BenchTop";
  RegisterClassExA(&wc);
  HWND top =
      CreateWindowExA(0, "BenchTop", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 1440, 864, nullptr, nullptr, nullptr, nullptr);
  HWND edit = CreateWindowExA(0x400, "Edit", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN, 5,
                              8, 704, 249, top, reinterpret_cast<HMENU>(1), nullptr, nullptr);
  SendMessageA(edit, EM_LIMITTEXT, 9000000, 0);
  SendMessageA(edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), TRUE);
  ShowWindow(top, SW_SHOW);
  qv::ui::processEvents();
  std::string back(text.size() + 1, '\0');
  for (auto _ : state) {
    SetWindowTextA(edit, text.c_str());
    qv::ui::processEvents();  // the box shows the new text here
    LRESULT n = SendMessageA(edit, WM_GETTEXT, back.size(), reinterpret_cast<LPARAM>(back.data()));
    benchmark::DoNotOptimize(n);
    if (static_cast<std::size_t>(n) != text.size()) state.SkipWithError("text came back short");
    state.PauseTiming();
    SetWindowTextA(edit, "");
    qv::ui::processEvents();
    state.ResumeTiming();
  }
  auto* pe = qobject_cast<QPlainTextEdit*>(qv::ui::widgetOf(edit));
  state.counters["shown_blocks"] = pe ? pe->blockCount() : 0;
  DestroyWindow(top);
  qv::ui::processEvents();
}

void BM_EditSetGet9MHexLines(benchmark::State& state) { run(state, hexText(9000000)); }
void BM_EditSetGet9MOneLine(benchmark::State& state) { run(state, std::string(9000000, 'a')); }

BENCHMARK(BM_EditSetGet9MHexLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EditSetGet9MOneLine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
