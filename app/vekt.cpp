/*
 * Creates the main window, lays out its boxes, and runs long commands without stopping the window.
 * The `widgets` array ties the parts together: label i sits in slot i, its box in slot i + 6, then
 * the current box and the status bar. createMainWindow fills the slots, and layoutBoxes does
 * nothing until they are there. runLong hands work to a thread and keeps a nested message loop
 * going until the work ends or the window closes. Work left behind is counted, and programMain
 * uses that count to end the process without waiting.
 */
#include "app/vekt.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "gui/widgets/program_main.h"
#include "qv/ui.h"

using SmartWin::Point;
using SmartWin::Rectangle;

// The order must match BoxIndex, since a box's number picks its name here.
const std::array<const char*, vekt::kBoxCount> vekt::kBoxNames = {"IN_DAT", "OUT_DAT", "SYMKEY",
                                                                  "CERT",   "PUBKEY",  "PRIVKEY"};
const char* const vekt::kSampleKey = "2B 7E 15 16 28 AE D2 A6 AB F7 15 88 09 CF 4F 3C";
const char* const vekt::kSampleInput = "2B 7E 15 16 28 AE D2 A6";

vekt::vekt() : hexEditing(false), showPubPriv(true), showSymkeyCert(true) {}

vekt::~vekt() { menu.reset(); }

// at() throws for an index outside the array. A slot not filled yet holds null, and the cast
// passes that on, which layoutBoxes and others test for.
vekt::Label* vekt::label(int i) const { return dynamic_cast<Label*>(widgets.at(i)); }
vekt::TextBox* vekt::box(int i) const { return dynamic_cast<TextBox*>(widgets.at(i + 6)); }
vekt::TextBox* vekt::currentBox() const { return dynamic_cast<TextBox*>(widgets[kCurrentBox]); }
vekt::StatusBar* vekt::statusBar() const { return dynamic_cast<StatusBar*>(widgets[kStatusBar]); }

// Takes the right three quarters of the desktop's width and the top 80% of its height: on 1920 by
// 1080 the window starts at x 480, y 0 and measures 1440 by 864.
Rectangle vekt::mainWindowBounds(Point desktop) {
  const double w = desktop.x;
  const double h = desktop.y;
  return Rectangle(static_cast<std::int32_t>(w * (1 - 0.75)), 0, static_cast<std::int32_t>(w * 0.75),
                   static_cast<std::int32_t>(h * 0.8));
}

void vekt::createMainWindow() {
  // Stays hidden until everything is built; setVisible at the end shows the finished window.
  createHidden(WidgetWindow<vekt>::defaultCreationParams());
  setBounds(mainWindowBounds(getDesktopSize()), true);
  setText("Quorvelan");
  registerSizeHandler(&vekt::layoutBoxes);

  widgets[kStatusBar] = createStatusBar();

  TextBox::CreationParams boxParams;
  boxParams.style |= ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL;
  boxParams.exStyle = WS_EX_CONTEXTHELP;

  setDragAcceptFiles(true);

  Label::CreationParams labelParams;
  labelParams.style |= SS_CENTER;

  for (int i = 0; i < kBoxCount; ++i) {
    TextBox* textBox = createTextBox(boxParams);
    widgets[i + 6] = textBox;
    textBox->setTextLimit(kBoxTextLimit);
    textBox->registerPasteHandler(&vekt::onBoxPaste);
    textBox->registerReplacedHandler(&vekt::onBoxReplaced);
    setFixedFont(i);
    // IN_DAT and SYMKEY start with sample data, the other boxes empty.
    const char* start = i == 0 ? kSampleInput : i == 2 ? kSampleKey : "";
    textBox->AspectText<TextBox>::setText(start);
    Label* boxLabel = createStatic(labelParams);
    widgets[i] = boxLabel;
    boxLabel->setText(kBoxNames[i]);
  }
  // IN_DAT is current from the start, so the current box is set before the menus exist.
  widgets[kCurrentBox] = widgets[6];

  registerDropFilesHandler(&vekt::onDropFiles);
  buildMenus();
  setVisible(true);
}

void vekt::onBoxReplaced(TextBox* textBox) {
  const qv::ui::ReplacedCharacters replaced = qv::ui::replacedCharacters(textBox->handle());
  if (replaced.count == 0 || !statusBar()) return;
  // Stands in if the control matches none of the six boxes.
  std::string name = "the box";
  for (int i = 0; i < kBoxCount; ++i)
    if (box(i) == textBox) name = kBoxNames[i];
  std::string said = std::to_string(replaced.count) + (replaced.count == 1 ? " character " : " characters ") + name +
                     " can't hold " + (replaced.count == 1 ? "was" : "were") + " replaced by ?:";
  for (const std::string& character : replaced.names) said += " " + character;
  if (replaced.more) said += " and more";
  statusBar()->setText(said);
}

void vekt::setFixedFont(int i) { box(i)->setFont(SmartWin::Font::stock(ANSI_FIXED_FONT), true); }

std::array<std::optional<Rectangle>, vekt::kBoxCount> vekt::boxCells(RowLayout& layout, Point client, int statusHeight,
                                                                     bool showSymkeyCert, bool showPubPriv) {
  layout.setArea(Rectangle(0, 0, client.x, client.y - statusHeight), 5, 8);
  // The IN_DAT and OUT_DAT pair can't be hidden, so there are 3 rows with everything shown and
  // still 1 with both options off.
  const int rows = 3 - (showPubPriv ? 0 : 1) - (showSymkeyCert ? 0 : 1);
  Point cell;
  layout.cellSize(rows, 2, cell);
  std::array<std::optional<Rectangle>, kBoxCount> cells;
  for (int i = 0; i < kBoxCount; ++i) {
    // Hidden boxes are skipped before place() is called, so they take no cell and their entry
    // stays empty.
    if (!showSymkeyCert && (i == 2 || i == 3)) continue;
    if (!showPubPriv && (i == 4 || i == 5)) continue;
    Rectangle r(Point(0, 0), cell);
    cells[i] = layout.place(r);
  }
  return cells;
}

void vekt::layoutBoxes(const SmartWin::SizeEvent&) {
  // Size messages arrive while the window is still being filled.
  if (!statusBar() || !label(0) || !box(kBoxCount - 1)) return;
  // The bar settles its height only when it places itself; measure it after.
  statusBar()->refresh();
  const Point client = getClientAreaSize();
  const int statusHeight = statusBar()->getSize().y;
  const auto cells = boxCells(rowLayout, client, statusHeight, showSymkeyCert, showPubPriv);
  // One height, measured on the first label, serves all labels and so keeps each row's boxes
  // level.
  const int labelHeight = label(0)->getTextSize(label(0)->getText()).y;
  for (int i = 0; i < kBoxCount; ++i) {
    if (!cells[i]) continue;
    const Rectangle& c = *cells[i];
    // A window smaller than the borders gives no negative sizes.
    const int width = std::max(0, c.width());
    // The label may take at most the cell's height, and the box gets the rest: with a label of 16,
    // a cell of 100 leaves 84 for the box, while a cell of 10 leaves 0. The inner max keeps the
    // upper bound from falling below 0, which std::clamp requires.
    const int top = std::clamp(labelHeight, 0, std::max(0, c.height()));
    label(i)->setBounds(Rectangle(c.pos.x, c.pos.y, width, top), true);
    box(i)->setBounds(Rectangle(c.pos.x, c.pos.y + top, width, std::max(0, c.height() - top)), true);
  }
  statusBar()->refresh();
}

namespace {

// The long work under way; the window's loop looks for its end.
struct LongWork {
  std::function<void()> work;
  // Set by the worker and polled by the window's thread, hence atomic.
  std::atomic<bool> done{false};
};
unsigned abandonedCount = 0;

}  // namespace

unsigned vekt::abandonedWork() { return abandonedCount; }

bool vekt::runLong(const std::string& what, std::function<void()> work) {
  // Shared between this call and the thread, so the work and its flag live until the later of the
  // two lets go.
  auto job = std::make_shared<LongWork>();
  job->work = std::move(work);
  // Set before the nested loop starts, because that loop dispatches messages and a command could
  // arrive during it.
  busy = true;
  busyWith = what;
  enableCommands(false);
  if (statusBar()) statusBar()->setText(what + " ... (working; closing the window abandons it)");
  // The thread captures the job and a copy of the hook but not `this`, since the window object may
  // be gone before it ends.
  std::thread worker([job, starts = longWorkStarts] {
    if (starts) starts();
    job->work();
    job->done = true;
  });
  // Looked for every millisecond: the result shows as soon as the work ends.
  if (!qv::ui::runNestedLoop(job->done)) {
    // The window was closed (or the program is quitting): the thread keeps
    // the work's own data alive until it ends, unless the process ends first.
    ++abandonedCount;
    // A std::thread destroyed while still joinable ends the program, so it is let go first. From
    // here on no member may be touched, which is why `busy` stays set.
    worker.detach();
    return false;
  }
  worker.join();
  busy = false;
  busyWith.clear();
  enableCommands(true);
  // Clears the working note; a caller's own message must therefore be set after this call returns.
  if (statusBar()) statusBar()->setText("");
  return true;
}

bool vekt::runLongFor(std::size_t bytes, double nsPerByte, const std::string& what, std::function<void()> work) {
  // At 30 ns per byte the 4 ms limit is reached at 133,334 bytes; smaller input runs right here,
  // with no thread and no status note.
  if (!runsLong(bytes, nsPerByte)) {
    work();
    return true;
  }
  return runLong(what + " " + std::to_string(bytes) + " bytes", std::move(work));
}

void vekt::giveLargeBuffersBack() {
  // A fixed threshold: glibc would raise it to the largest buffer freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

int programMain(SmartWin::Application& app) {
  // Comes before the window is created, so that the boxes' first buffers already fall under the
  // setting.
  vekt::giveLargeBuffersBack();
  auto* window = new vekt;
  try {
    window->createMainWindow();
  } catch (...) {
    // Once the window exists the toolkit deletes the object with it.
    if (window->handle())
      DestroyWindow(window->handle());
    else
      delete window;
    throw;
  }
  // The close message is posted, not sent: it waits in the queue until app.run() takes it, so the
  // window comes up fully and then closes.
  if (const char* quit = std::getenv("QUORVELAN_EXIT_AFTER_START"); quit && *quit == '1')
    PostMessageA(window->handle(), WM_CLOSE, 0, 0);
  const int code = app.run();
  // Work the user abandoned by closing the window is not waited for.
  if (vekt::abandonedWork() != 0) {
    // _Exit runs no destructors of static objects, which an abandoned thread might still be using,
    // but it need not flush open streams either, so that is done first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
