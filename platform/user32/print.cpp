// The print dialog and a printer's device context: documents, pages and
// text. With scripted answers the pages are recorded instead of printed.
#include <QFontMetrics>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include <cstring>

#include "internal.h"
#include "win32/commdlg.h"

namespace qv::ui::detail {

// Runs print jobs on the device contexts kept in state().dcs: PrintDlgA makes a context that holds
// a PrintJob, and the document calls then drive it. The order is StartDocA, then StartPage,
// TextOutA and EndPage for a page, then EndDoc or AbortDoc; inDoc and inPage make calls out of
// this order fail. A job with a QPrinter paints through a QPainter that lives from StartDocA to
// finish(). A job without one gathers its text page by page in doc, which finish() hands to
// addPrintedDocument().
struct PrintJob {
  std::unique_ptr<QPrinter> printer;  // null: recording
  // Declared after printer so that it is destroyed first: a painter must not outlive the device it
  // paints on.
  std::unique_ptr<QPainter> painter;
  bool inDoc = false;
  bool inPage = false;
  int pagesStarted = 0;
  qv::ui::test::PrintedDocument doc;
};

namespace {

// The recording printer: a letter page at 600 dots per inch.
constexpr int kRecordDpi = 600;
// The printable area, smaller than the 5100 x 6600 paper that printerCaps reports: 5100 / 600 is
// 8.5 inches, and 4800 / 600 leaves 8 of them.
constexpr int kRecordWidth = 4800;
constexpr int kRecordHeight = 6300;

// Fails for screen contexts too, not just unknown handles. The result points into the map, so it
// must not be kept past DeleteDC.
DeviceContext* printerDc(HDC dc) {
  auto& m = state().dcs;
  auto it = m.find(dc);
  if (it == m.end() || !it->second.printer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// Closes the document and any page still open. The ended flag reaches only a recording.
void finish(PrintJob& job, bool ended) {
  if (job.painter && job.painter->isActive()) job.painter->end();
  job.painter.reset();
  if (!job.printer) {
    job.doc.ended = ended;
    addPrintedDocument(job.doc);
  }
  job.inDoc = job.inPage = false;
}

}  // namespace

// Takes ownership of qprinter; null makes a recording job. The handle is just a counter value used
// as a map key, never a real address.
HDC makePrinterDc(void* qprinter) {
  State& s = state();
  HDC dc = reinterpret_cast<HDC>(s.nextGdi);
  s.nextGdi += 0x10;
  DeviceContext ctx;
  // Shared because ctx is copied into the map below, and a PrintJob with its unique_ptrs can't be
  // copied.
  ctx.printer = std::make_shared<PrintJob>();
  ctx.printer->printer.reset(static_cast<QPrinter*>(qprinter));
  ctx.font = stockFont(SYSTEM_FONT);
  s.dcs[dc] = ctx;
  return dc;
}

// Sets known to false for an unhandled index, so that its 0 isn't taken for a measurement.
int printerCaps(const DeviceContext& dc, int index, bool& known) {
  known = true;
  QPrinter* p = dc.printer->printer.get();
  switch (index) {
    case HORZRES:
      return p ? p->pageRect(QPrinter::DevicePixel).toRect().width() : kRecordWidth;
    case VERTRES:
      return p ? p->pageRect(QPrinter::DevicePixel).toRect().height() : kRecordHeight;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return p ? p->resolution() : kRecordDpi;
    case PHYSICALWIDTH:
      return p ? p->paperRect(QPrinter::DevicePixel).toRect().width() : 5100;
    case PHYSICALHEIGHT:
      return p ? p->paperRect(QPrinter::DevicePixel).toRect().height() : 6600;
    default:
      known = false;
      return 0;
  }
}

}  // namespace qv::ui::detail

using namespace qv::ui::detail;
namespace t = qv::ui::test;

extern "C" {

BOOL WINAPI PrintDlgA(LPPRINTDLGA pd) {
  if (!pd || pd->lStructSize != sizeof(PRINTDLGA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pd->hDC = nullptr;
  const bool wantDc = (pd->Flags & (PD_RETURNDC | PD_RETURNIC)) != 0;
  if (t::scripted()) {
    t::recordShownDialog(t::ShownDialog{"print", "Print", "", pd->Flags, pd->hwndOwner});
    auto answer = t::takePrintDialogAnswer();
    // No answer and a false answer both count as cancelled.
    if (!answer || !*answer) return FALSE;
    if (wantDc) pd->hDC = makePrinterDc(nullptr);
    return TRUE;
  }
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  if (!(pd->Flags & PD_RETURNDEFAULT)) {
    QWidget* owner = nullptr;
    if (Window* w = topLevelOf(pd->hwndOwner)) owner = w->widget.data();
    QPrintDialog dialog(printer.get(), owner);
    if (pd->Flags & PD_NOPAGENUMS) dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    if (pd->Flags & PD_NOSELECTION) dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    if (runDialog(dialog) != QDialog::Accepted) return FALSE;
  }
  // The context now owns the printer; if none was asked for, the printer is destroyed on return.
  if (wantDc) pd->hDC = makePrinterDc(printer.release());
  return TRUE;
}

int WINAPI StartDocA(HDC dc, const DOCINFOA* doc) {
  DeviceContext* ctx = printerDc(dc);
  if (!ctx) return SP_ERROR;
  PrintJob& job = *ctx->printer;
  if (job.inDoc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  // Starts afresh, so one context can print several documents in turn.
  job.doc = t::PrintedDocument{};
  job.doc.name = doc && doc->lpszDocName ? doc->lpszDocName : "";
  job.pagesStarted = 0;
  if (job.printer) {
    job.printer->setDocName(toQt(job.doc.name));
    if (doc && doc->lpszOutput) job.printer->setOutputFileName(QString::fromLocal8Bit(doc->lpszOutput));
    job.painter = std::make_unique<QPainter>();
    // On failure inDoc is still false, so StartDocA may be called again.
    if (!job.painter->begin(job.printer.get())) {
      job.painter.reset();
      SetLastError(ERROR_GEN_FAILURE);
      return SP_ERROR;
    }
  }
  job.inDoc = true;
  static int nextJob = 0;
  return ++nextJob;
}

int WINAPI StartPage(HDC dc) {
  DeviceContext* ctx = printerDc(dc);
  if (!ctx || !ctx->printer->inDoc || ctx->printer->inPage) return SP_ERROR;
  PrintJob& job = *ctx->printer;
  // Beginning the painter already opened the first page: three pages need two newPage() calls.
  if (job.printer && job.pagesStarted > 0) job.printer->newPage();
  if (!job.printer) job.doc.pages.emplace_back();
  ++job.pagesStarted;
  job.inPage = true;
  return 1;
}

int WINAPI EndPage(HDC dc) {
  DeviceContext* ctx = printerDc(dc);
  if (!ctx || !ctx->printer->inPage) return SP_ERROR;
  ctx->printer->inPage = false;
  return 1;
}

int WINAPI EndDoc(HDC dc) {
  DeviceContext* ctx = printerDc(dc);
  if (!ctx || !ctx->printer->inDoc) return SP_ERROR;
  finish(*ctx->printer, true);
  return 1;
}

int WINAPI AbortDoc(HDC dc) {
  DeviceContext* ctx = printerDc(dc);
  if (!ctx || !ctx->printer->inDoc) return SP_ERROR;
  // Must come before finish(), because ending the painter would complete the print run.
  if (ctx->printer->printer) ctx->printer->printer->abort();
  finish(*ctx->printer, false);
  return 1;
}

BOOL WINAPI TextOutA(HDC dc, int x, int y, LPCSTR text, int length) {
  auto& m = state().dcs;
  auto it = m.find(dc);
  if (it == m.end() || length < 0 || (length > 0 && !text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DeviceContext& ctx = it->second;
  // Takes exactly length bytes, so text needs no terminator; null is accepted only with length 0.
  std::string s(text ? text : "", static_cast<std::size_t>(length));
  if (!ctx.printer) return TRUE;  // screen contexts here only measure
  PrintJob& job = *ctx.printer;
  if (!job.inPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!job.printer) {
    job.doc.pages.back().push_back(t::PrintedText{x, y, s});
    return TRUE;
  }
  QFont f = qfontOf(ctx.font);
  job.painter->setFont(f);
  // The point given is the top left of the text, not its base line.
  job.painter->drawText(x, y + QFontMetrics(f, job.printer.get()).ascent(), toQt(s));
  return TRUE;
}

BOOL WINAPI DeleteDC(HDC dc) {
  auto& m = state().dcs;
  auto it = m.find(dc);
  if (it == m.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Without this, a recording left open would be erased without being handed over; it is reported
  // as not ended.
  if (it->second.printer && it->second.printer->inDoc) finish(*it->second.printer, false);
  m.erase(it);
  return TRUE;
}

}  // extern "C"
