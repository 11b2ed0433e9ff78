// The application object, Qt's loop as the only loop, posted messages and
// the exception hand-over from window procedures to the program's loop.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace qv::ui::detail {

State& state() {
  static State s;
  return s;
}

std::string lowerKey(LPCSTR name) {
  if (!name) return std::string();
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Qt event that asks the pump to deliver one posted message.
const QEvent::Type kPumpEvent = static_cast<QEvent::Type>(QEvent::User + 0x5a1);
const QEvent::Type kQuitEvent = static_cast<QEvent::Type>(QEvent::User + 0x5a2);

namespace {

class Pump : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == kPumpEvent) {
      deliverOne();
      return true;
    }
    if (e->type() == kQuitEvent) {
      if (state().quitPending) exitAllLoops();
      return true;
    }
    return QObject::event(e);
  }

 private:
  // Delivers what was queued when the pump was asked for; what those
  // messages post waits for the next turn, behind Qt's own events.
  static void deliverOne() {
    State& s = state();
    s.pumpPosted = false;
    std::size_t n = s.queue.size();
    while (n-- > 0 && !s.queue.empty()) {
      // GetMessageA takes the messages itself while it waits; a pending
      // exception stops delivery until the loop has rethrown it.
      if (s.getMessageDepth > 0 || s.pending) return;
      MSG msg = s.queue.front();
      s.queue.pop_front();
      guard([&] { DispatchMessageA(&msg); });
    }
    if (!s.queue.empty() && !s.pending) postPump();
  }
};

}  // namespace

void ensureInit() {
  State& s = state();
  if (!s.pump && QCoreApplication::instance()) s.pump = new Pump();
}

void postPump() {
  ensureInit();
  State& s = state();
  if (s.pump && !s.pumpPosted) {
    s.pumpPosted = true;
    QCoreApplication::postEvent(s.pump, new QEvent(kPumpEvent));
  }
}

void exitAllLoops() {
  for (auto it = state().loops.rbegin(); it != state().loops.rend(); ++it) (*it)->exit(0);
}

void guard(const std::function<void()>& body) {
  State& s = state();
  if (s.pending) return;  // the loop is ending; deliver nothing more
  struct Depth {
    int& d;
    explicit Depth(int& v) : d(v) { ++d; }
    ~Depth() { --d; }
  } depth(s.qtHandlerDepth);
  try {
    body();
  } catch (...) {
    if (!s.pending) s.pending = std::current_exception();
    exitAllLoops();
  }
}

std::vector<QtInput>& qtInputs() {
  static std::vector<QtInput> inputs;
  return inputs;
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;

namespace qv::ui {

namespace {

// While the application object is made: Qt's messages are held back, and a
// fatal one (no display could be opened) ends the process with one line
// that says what is missing and how to run without a screen.
struct StartMessages {
  std::string program;
  std::vector<std::pair<QtMsgType, std::string>> held;
  QtMessageHandler previous = nullptr;
};

StartMessages* startMessages = nullptr;

void holdStartMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  StartMessages& m = *startMessages;
  if (type != QtFatalMsg) {
    m.held.emplace_back(type, text.toStdString());
    return;
  }
  const char* display = std::getenv("DISPLAY");
  std::string where = display && *display ? std::string("DISPLAY=") + display + " could not be opened"
                                          : std::string("DISPLAY is not set");
  std::fprintf(stderr,
               "%s needs a graphical display (%s); to try it without one, run it under a virtual display: "
               "xvfb-run -a %s\n",
               m.program.c_str(), where.c_str(), m.program.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void initApplication(int& argc, char** argv) {
  if (!QCoreApplication::instance()) {
    StartMessages messages;
    messages.program = argc > 0 && argv && argv[0] ? argv[0] : "the program";
    startMessages = &messages;
    messages.previous = qInstallMessageHandler(&holdStartMessage);
    auto* app = new QApplication(argc, argv);
    qInstallMessageHandler(messages.previous);
    startMessages = nullptr;
    // Started after all: what Qt said on the way goes out as it would have.
    for (const auto& [type, text] : messages.held) {
      const QMessageLogContext context;
      if (messages.previous)
        messages.previous(type, context, QString::fromStdString(text));
      else
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    app->setQuitOnLastWindowClosed(false);
  }
  ensureInit();
}

namespace {

struct LoopScope {
  explicit LoopScope(QEventLoop* loop) { state().loops.push_back(loop); }
  ~LoopScope() { state().loops.pop_back(); }
};

void rethrowPending() {
  State& s = state();
  if (s.pending) {
    std::exception_ptr e = s.pending;
    s.pending = nullptr;
    s.quitPending = false;
    std::rethrow_exception(e);
  }
}

}  // namespace

int runLoop() {
  ensureInit();
  State& s = state();
  // Every nested loop is woken by exitAllLoops(); this one goes on until
  // WM_QUIT or a pending exception, whichever comes first.
  if (!s.queue.empty()) postPump();
  while (!s.quitPending && !s.pending) {
    QEventLoop loop;
    LoopScope scope(&loop);
    loop.exec();
  }
  rethrowPending();
  int code = s.quitCode;
  s.quitPending = false;
  s.quitCode = 0;
  return code;
}

bool runNestedLoop(const bool& done) {
  ensureInit();
  State& s = state();
  while (!done && !s.quitPending && !s.pending) {
    QEventLoop loop;
    LoopScope scope(&loop);
    loop.exec();
  }
  return done && !s.pending;
}

void wakeLoops() { exitAllLoops(); }

bool runNestedLoop(const std::atomic<bool>& done) {
  ensureInit();
  State& s = state();
  QEventLoop* current = nullptr;
  QTimer look;
  look.setTimerType(Qt::PreciseTimer);
  look.setInterval(1);
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (done.load() && current) current->exit(0);
  });
  look.start();
  // Seen done before the program began to quit, as the other form.
  bool seen = false;
  while (!s.quitPending && !s.pending && !(seen = done.load())) {
    QEventLoop loop;
    LoopScope scope(&loop);
    current = &loop;
    loop.exec();
    current = nullptr;
  }
  return seen && !s.pending;
}

void processEvents() {
  ensureInit();
  if (!state().queue.empty()) postPump();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  // Widgets of destroyed windows go now, unless a Qt handler (perhaps one
  // of theirs) is still on the stack; a running loop deletes them itself.
  if (state().loops.empty() && state().qtHandlerDepth == 0)
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  rethrowPending();
}

QWidget* widgetOf(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w) return nullptr;
  if (w->edit) editFlush(*w);
  return w->widget.data();
}

HWND hwndOf(const QWidget* widget) { return hwndFromWidget(widget); }

std::string_view editText(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->edit) return {};
  return w->edit->text;
}

LRESULT giveText(HWND hwnd, std::string&& text) {
  offerEditText(&text);
  const LRESULT result = SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  offerEditText(nullptr);
  return result;
}

bool editShowsWholeText(HWND hwnd) {
  Window* w = find(hwnd);
  if (!w || !w->edit) return false;
  const EditState& e = *w->edit;
  return e.showing.onScreenOnly || (!e.displayDirty && !e.showing.active);
}

}  // namespace qv::ui

extern "C" {

void WINAPI PostQuitMessage(int exitCode) {
  ensureInit();
  State& s = state();
  s.quitPending = true;
  s.quitCode = exitCode;
  // Queued behind what was posted before, as WM_QUIT comes last.
  if (s.pump) QCoreApplication::postEvent(s.pump, new QEvent(kQuitEvent));
}

BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = state();
  if (hwnd && !find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  s.queue.push_back(m);
  postPump();
  return TRUE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  return SendMessageA(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL WINAPI TranslateMessage(const MSG* msg) {
  // Characters come with Qt's key events already.
  return FALSE;
}

BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove) {
  State& s = state();
  auto matches = [&](const MSG& m) {
    if (hwnd && m.hwnd != hwnd) return false;
    if (filterMin == 0 && filterMax == 0) return true;
    return m.message >= filterMin && m.message <= filterMax;
  };
  {
    ++s.getMessageDepth;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    --s.getMessageDepth;
  }
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (!matches(*it)) continue;
    if (msg) *msg = *it;
    if (remove & PM_REMOVE) s.queue.erase(it);
    return TRUE;
  }
  if (s.quitPending && !hwnd) {
    if (msg) {
      *msg = MSG{};
      msg->message = WM_QUIT;
      msg->wParam = static_cast<WPARAM>(s.quitCode);
    }
    if (remove & PM_REMOVE) s.quitPending = false;
    return TRUE;
  }
  return FALSE;
}

BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hwnd && !find(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  State& s = state();
  for (;;) {
    if (PeekMessageA(msg, hwnd, filterMin, filterMax, PM_REMOVE)) return msg->message != WM_QUIT;
    if (s.pending) {
      std::exception_ptr e = s.pending;
      s.pending = nullptr;
      std::rethrow_exception(e);
    }
    ++s.getMessageDepth;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    --s.getMessageDepth;
  }
}

}  // extern "C"
