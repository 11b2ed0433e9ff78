// Box texts as bytes and listings, for the command handlers.
#include "app/vekt.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "engine/bytes/bytes.h"
#include "engine/system_error/system_error.h"
#include "qv/ui.h"

qv::ByteVector vekt::boxBytes(int i) const {
  // Read in place, without a copy of the text: a box holds up to 9 million
  // characters. Reading stops at the first character that is no hex, so a
  // NUL ends it as it ends the box's text.
  const HWND h = box(i)->handle();
  if (const std::string_view held = qv::ui::editText(h); !held.empty()) return qv::hexToVector(held);
  const LRESULT length = SendMessageA(h, WM_GETTEXTLENGTH, 0, 0);
  if (length <= 0) return {};
  std::unique_ptr<char[]> text(new char[static_cast<std::size_t>(length) + 1]);
  const LRESULT got =
      SendMessageA(h, WM_GETTEXT, static_cast<WPARAM>(length) + 1, reinterpret_cast<LPARAM>(text.get()));
  if (got <= 0) return {};
  return qv::hexToVector(std::string_view(text.get(), static_cast<std::size_t>(std::min(got, length))));
}

qv::ByteVector vekt::inDatBytes() const { return boxBytes(0); }

qv::ByteVector vekt::certBoxBytes() const { return boxBytes(3); }

void vekt::setBoxBytes(const unsigned char* bytes, int length, int i) {
  std::string text;
  // No bytes, or none to read, give an empty box.
  if (bytes && length > 0) qv::formatHex(bytes, length, text);
  box(i)->AspectText<TextBox>::setText(std::move(text));
}

vekt::ShownText vekt::shownForm(const std::string& text) {
  ShownText shown;
  std::string& converted = shown.text;
  converted.reserve(text.size() + text.size() / 16);
  // A LF that already ends a CR LF gets no second CR: one line end each.
  // A box's text ends at a NUL byte: each one is shown as a '?' instead,
  // and the status bar says so, so that nothing after it is lost.
  char previous = '\0';
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '\n' && previous != '\r') converted.push_back('\r');
    if (c == '\0') {
      if (shown.nuls++ == 0) shown.firstNul = at;
      c = kNulShownAs;
    }
    converted.push_back(c);
    previous = text[at];
  }
  return shown;
}

void vekt::setShownText(int i, ShownText&& shown) {
  box(i)->AspectText<TextBox>::setText(std::move(shown.text));
  if (shown.nuls) sayNulsShown(shown.nuls, shown.firstNul);
}

void vekt::setBoxText(int i, const std::string& text) { setShownText(i, shownForm(text)); }

void vekt::sayNulsShown(std::size_t nuls, std::size_t firstNul) {
  if (!statusBar()) return;
  std::ostringstream status;
  status << nuls << (nuls == 1 ? " NUL byte" : " NUL bytes") << " of the text shown in the box "
         << (nuls == 1 ? "is" : "are") << " shown as '" << kNulShownAs << "' (the first at offset " << firstNul << ").";
  statusBar()->setText(status.str());
}

vekt::ShownText vekt::withNulsShown(std::string text) {
  ShownText shown;
  if (const std::size_t first = text.find('\0'); first != std::string::npos) {
    const auto from = text.begin() + static_cast<std::ptrdiff_t>(first);
    shown.firstNul = first;
    shown.nuls = static_cast<std::size_t>(std::count(from, text.end(), '\0'));
    std::replace(from, text.end(), '\0', kNulShownAs);
  }
  shown.text = std::move(text);
  return shown;
}

std::string vekt::withHexAfter(std::string_view text, const qv::ByteVector& bytes) {
  std::string out = withCrLf(text);
  out.reserve(out.size() + 3 * bytes.size() + bytes.size() / 16);
  qv::appendHex(bytes.data(), bytes.size(), out);
  return out;
}

void vekt::setListing(int i, const std::string& text) { setBoxText(i, text); }

void vekt::systemErrorText(std::string& out) { out = qv::systemErrorText(GetLastError()); }
