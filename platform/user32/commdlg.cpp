// Open and save file, colour and font dialogs: Qt's dialogs for a person,
// the scripted answers for tests.
#include <QColorDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QFontInfo>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "win32/commdlg.h"

using namespace qv::ui::detail;
namespace t = qv::ui::test;

namespace {

// Runs the file, colour and font choosers and translates between the Win32 structures and Qt's
// types. Each chooser clears this shared error code, checks the caller's structure and then either
// takes a prepared answer through scriptedAnswer or shows a Qt dialog through runDialog. Both ways
// write to the caller's structure only after a choice was made, and file paths always go through
// storePath. FALSE with a code of zero therefore means that the dialog was cancelled; otherwise
// CommDlgExtendedError tells the reason.
DWORD g_lastError = 0;

// Null when the owner has no top-level window or its widget is gone; the dialog then opens without
// a parent.
QWidget* ownerWidget(HWND owner) {
  Window* w = topLevelOf(owner);
  return w ? w->widget.data() : nullptr;
}

// "Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0\0" -> its (label, pattern)
// pairs. The list ends at an empty string; at most 64 pairs are read.
std::vector<std::pair<std::string, std::string>> filterPairs(LPCSTR filter) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!filter) return out;
  const char* p = filter;
  // Each pass steps over two strings and their NULs, and an empty label ends the list.
  for (int pair = 0; pair < 64 && *p; ++pair) {
    std::string label = p;
    p += label.size() + 1;
    std::string pattern = p;
    p += pattern.size() + 1;
    out.emplace_back(std::move(label), std::move(pattern));
    // An empty pattern may already be the list's end, with p now one past it. For "All\0\0" the
    // second NUL is read as the pattern, and another pass would read beyond the list.
    if (out.back().second.empty()) break;
  }
  return out;
}

QStringList qtFilters(LPCSTR filter) {
  QStringList out;
  for (const auto& [label, pattern] : filterPairs(filter)) {
    // Qt separates patterns with blanks, so "*.txt;*.log" becomes "*.txt *.log". A plain "*" also
    // matches names without a dot.
    QString qp = toQt(pattern).replace(';', ' ').replace("*.*", "*");
    // The label usually shows the patterns already; Qt wants them in brackets.
    out.push_back(toQt(label) + " (" + qp + ")");
  }
  return out;
}

// Stores a chosen path into the caller's structure, within its buffers.
BOOL storePath(OPENFILENAMEA* ofn, const std::string& path) {
  // The NUL counts too: with nMaxFile 260, a path of 259 bytes fits and one of 260 does not.
  if (path.size() + 1 > ofn->nMaxFile) {
    // The buffer's first two bytes tell how much is needed.
    if (ofn->nMaxFile >= 2) {
      // The size is capped to what a WORD can hold, and memcpy is used because a char buffer need
      // not be aligned for a WORD.
      WORD need = static_cast<WORD>(std::min<std::size_t>(path.size() + 1, 0xFFFF));
      std::memcpy(ofn->lpstrFile, &need, sizeof need);
    }
    g_lastError = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  std::size_t slash = path.find_last_of('/');
  std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  // Offsets count from the start of the path. "/home/a.b/read.me" gives name 10 and extension 15.
  // In "/home/a.b/read" the last dot lies before the name, so the extension offset is the length,
  // 14.
  std::size_t dot = path.find_last_of('.');
  ofn->nFileOffset = static_cast<WORD>(std::min<std::size_t>(nameAt, 0xFFFF));
  ofn->nFileExtension = static_cast<WORD>(
      std::min<std::size_t>(dot != std::string::npos && dot >= nameAt ? dot + 1 : path.size(), 0xFFFF));
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
    std::string name = path.substr(nameAt);
    // Unlike the path, a title that is too long is cut and not refused: with room for 10, it gets
    // 9 bytes and the NUL.
    std::size_t n = std::min<std::size_t>(name.size(), ofn->nMaxFileTitle - 1);
    std::memcpy(ofn->lpstrFileTitle, name.data(), n);
    ofn->lpstrFileTitle[n] = '\0';
  }
  return TRUE;
}

// Two sizes pass: the full structure and the shorter one that ends before pvReserved. Code here
// must therefore not read pvReserved or later fields without checking lStructSize.
bool validOfn(const OPENFILENAMEA* ofn) {
  return ofn &&
         (ofn->lStructSize == sizeof(OPENFILENAMEA) || ofn->lStructSize == offsetof(OPENFILENAMEA, pvReserved)) &&
         ofn->lpstrFile && ofn->nMaxFile > 0;
}

BOOL fileDialog(OPENFILENAMEA* ofn, bool save) {
  g_lastError = 0;
  if (!validOfn(ofn)) {
    g_lastError = ofn && ofn->lStructSize != sizeof(OPENFILENAMEA) ? CDERR_STRUCTSIZE : CDERR_INITIALIZATION;
    return FALSE;
  }
  // What the buffer holds on entry is the proposed name, within its size.
  std::string initial(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  std::string title = ofn->lpstrTitle ? ofn->lpstrTitle : (save ? "Save As" : "Open");
  if (t::scripted()) {
    t::ShownDialog shown{save ? "save" : "open", title, initial, ofn->Flags, ofn->hwndOwner};
    shown.filters = filterPairs(ofn->lpstrFilter);
    shown.filterIndex = ofn->nFilterIndex;
    // No answer counts as cancelling: FALSE, with the error code still zero.
    auto path = scriptedAnswer(std::move(shown), &t::takeFileDialogAnswer);
    return path ? storePath(ofn, *path) : FALSE;
  }
  QStringList filters = qtFilters(ofn->lpstrFilter);
  QFileDialog dialog(ownerWidget(ofn->hwndOwner), toQt(title));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save                               ? QFileDialog::AnyFile
                     : (ofn->Flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
  // Qt asks before overwriting by default, so a missing flag has to switch that off.
  if (!(ofn->Flags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    // nFilterIndex counts from 1, so 3 selects filters[2]; 0 falls back to the first filter, and
    // an index beyond the list selects none.
    qsizetype index = ofn->nFilterIndex > 0 ? static_cast<qsizetype>(ofn->nFilterIndex) - 1 : 0;
    if (index < filters.size()) dialog.selectNameFilter(filters[index]);
  }
  // The directory comes before the name, so a proposed name with a full path of its own still
  // decides the folder.
  if (ofn->lpstrInitialDir) dialog.setDirectory(QFile::decodeName(ofn->lpstrInitialDir));
  if (!initial.empty())
    dialog.selectFile(QFile::decodeName(QByteArray(initial.data(), static_cast<qsizetype>(initial.size()))));
  if (ofn->lpstrDefExt) dialog.setDefaultSuffix(toQt(ofn->lpstrDefExt));
  if (runDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return FALSE;
  // The choice is reported back counting from 1; if the name is not found, the caller's index
  // stays as it was.
  qsizetype chosen = filters.indexOf(dialog.selectedNameFilter());
  if (chosen >= 0) ofn->nFilterIndex = static_cast<DWORD>(chosen + 1);
  QByteArray path = QFile::encodeName(dialog.selectedFiles().first());
  return storePath(ofn, std::string(path.constData(), static_cast<std::size_t>(path.size())));
}

// The fallback of 96 keeps the divisor in ChooseFontA above zero.
int pixelsPerInch() {
  int dpi = GetDeviceCaps(nullptr, LOGPIXELSY);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

extern "C" {

BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA ofn) { return fileDialog(ofn, false); }

BOOL WINAPI GetSaveFileNameA(LPOPENFILENAMEA ofn) { return fileDialog(ofn, true); }

BOOL WINAPI ChooseColorA(LPCHOOSECOLORA cc) {
  g_lastError = 0;
  if (!cc || cc->lStructSize != sizeof(CHOOSECOLORA)) {
    g_lastError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  // Without CC_RGBINIT, rgbResult is not read and the choice starts at black.
  COLORREF start = (cc->Flags & CC_RGBINIT) ? cc->rgbResult : 0;
  if (t::scripted()) {
    auto color = scriptedAnswer(t::ShownDialog{"color", "Color", std::to_string(start), cc->Flags, cc->hwndOwner},
                                &t::takeColorDialogAnswer);
    if (!color) return FALSE;
    cc->rgbResult = *color;
    return TRUE;
  }
  QColorDialog dialog(QColor(GetRValue(start), GetGValue(start), GetBValue(start)), ownerWidget(cc->hwndOwner));
  if (runDialog(dialog) != QDialog::Accepted) return FALSE;
  QColor c = dialog.selectedColor();
  cc->rgbResult = RGB(c.red(), c.green(), c.blue());
  return TRUE;
}

BOOL WINAPI ChooseFontA(LPCHOOSEFONTA cf) {
  g_lastError = 0;
  if (!cf || cf->lStructSize != sizeof(CHOOSEFONTA) || !cf->lpLogFont) {
    g_lastError = (!cf || cf->lStructSize != sizeof(CHOOSEFONTA)) ? CDERR_STRUCTSIZE : CDERR_INITIALIZATION;
    return FALSE;
  }
  const int dpi = pixelsPerInch();
  if (t::scripted()) {
    // A face name may fill its whole array without a NUL, so the length is bounded by LF_FACESIZE.
    std::string face = (cf->Flags & CF_INITTOLOGFONTSTRUCT)
                           ? std::string(cf->lpLogFont->lfFaceName, strnlen(cf->lpLogFont->lfFaceName, LF_FACESIZE))
                           : std::string();
    auto chosen =
        scriptedAnswer(t::ShownDialog{"font", "Font", face, cf->Flags, cf->hwndOwner}, &t::takeFontDialogAnswer);
    if (!chosen) return FALSE;
    LOGFONTA lf = *chosen;
    // Guarantees a terminated name before the structure goes to the caller.
    lf.lfFaceName[LF_FACESIZE - 1] = '\0';
    *cf->lpLogFont = lf;
    // The sign of lfHeight only tells how the height is measured, so the magnitude is used.
    // iPointSize is in tenths of a point: 16 pixels at 96 dpi give 16 * 720 / 96 = 120, or 12
    // points.
    int px = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
    cf->iPointSize = static_cast<INT>(std::lround(px * 720.0 / dpi));
    return TRUE;
  }
  QFont start;
  if (cf->Flags & CF_INITTOLOGFONTSTRUCT) {
    // The font object exists only to turn the LOGFONTA into a QFont and is deleted straight after.
    HFONT h = CreateFontIndirectA(cf->lpLogFont);
    start = qfontOf(h);
    DeleteObject(h);
  }
  QFontDialog dialog(start, ownerWidget(cf->hwndOwner));
  if (cf->Flags & CF_FIXEDPITCHONLY) dialog.setOption(QFontDialog::MonospacedFonts);
  if (runDialog(dialog) != QDialog::Accepted) return FALSE;
  QFont f = dialog.selectedFont();
  LOGFONTA lf{};
  // A QFont sized in pixels reports a point size of -1; QFontInfo then supplies the size really
  // used.
  double points = f.pointSizeF() > 0 ? f.pointSizeF() : QFontInfo(f).pointSizeF();
  // A negative lfHeight asks for character height and not cell height: 12 points at 96 dpi become
  // -16.
  lf.lfHeight = -static_cast<LONG>(std::lround(points * dpi / 72.0));
  lf.lfWeight = f.weight();
  lf.lfItalic = f.italic() ? 1 : 0;
  lf.lfUnderline = f.underline() ? 1 : 0;
  lf.lfStrikeOut = f.strikeOut() ? 1 : 0;
  lf.lfCharSet = ANSI_CHARSET;
  lf.lfPitchAndFamily = QFontInfo(f).fixedPitch() ? (FIXED_PITCH | FF_MODERN) : (VARIABLE_PITCH | FF_SWISS);
  // Cut to one byte less than the array, so the zero left by lf{} ends the name.
  QByteArray face = f.family().toLatin1().left(LF_FACESIZE - 1);
  std::memcpy(lf.lfFaceName, face.constData(), static_cast<std::size_t>(face.size()));
  *cf->lpLogFont = lf;
  cf->iPointSize = static_cast<INT>(std::lround(points * 10));
  return TRUE;
}

// Tells about the latest chooser call only, since each one resets the code when it starts.
DWORD WINAPI CommDlgExtendedError(void) { return g_lastError; }

}  // extern "C"
