// Box texts as bytes and listings, for the command handlers.
#include "app/vekt.h"

#include "engine/bytes/bytes.h"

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
  for (char c : text) {
    if (c == '\n') converted.push_back('\r');
    converted.push_back(c);
  }
  box(i)->AspectText<TextBox>::setText(converted);
}

void vekt::systemErrorText(std::string& out) {
  out.clear();
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (text) {
    out.assign(text, length);
    LocalFree(text);
  }
}
