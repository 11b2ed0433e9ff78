// Box texts as bytes and listings, for the command handlers.
#include "app/vekt.h"

#include "engine/bytes/bytes.h"
#include "engine/bytes/system_error.h"

qv::ByteVector vekt::boxBytes(int i) const { return qv::hexToVector(box(i)->getText()); }

qv::ByteVector vekt::inDatBytes() const { return boxBytes(0); }

qv::ByteVector vekt::certBoxBytes() const { return boxBytes(3); }

void vekt::setBoxBytes(const unsigned char* bytes, int length, int i) {
  std::string text;
  // No bytes, or none to read, give an empty box.
  if (bytes && length > 0) qv::formatHex(bytes, length, text);
  box(i)->AspectText<TextBox>::setText(text);
}

void vekt::setBoxText(int i, const std::string& text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  // A LF that already ends a CR LF gets no second CR: one line end each.
  char previous = '\0';
  for (char c : text) {
    if (c == '\n' && previous != '\r') converted.push_back('\r');
    converted.push_back(c);
    previous = c;
  }
  box(i)->AspectText<TextBox>::setText(converted);
}

void vekt::systemErrorText(std::string& out) { out = qv::systemErrorText(GetLastError()); }
