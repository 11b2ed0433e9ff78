/*
 * Wraps a GDI font handle and deletes it on destruction only when it is marked as owned. A font
 * made from a face name is owned; one from stock() is not, so its handle outlives the wrapper.
 */
#include "gui/widgets/font.h"

#include "gui/widgets/xception.h"

namespace SmartWin {

std::shared_ptr<Font> Font::stock(int which) {
  return std::make_shared<Font>(static_cast<HFONT>(GetStockObject(which)), false);
}

Font::Font(const std::string& faceName, int height, int width, int weight, int charSet, bool italic, bool underline,
           bool strikeOut, int escapement, int orientation, int outPrecision, int clipPrecision, int quality,
           int pitchAndFamily)
    : itsHandle(CreateFontA(height, width, escapement, orientation, weight, italic, underline, strikeOut, charSet,
                            outPrecision, clipPrecision, quality, pitchAndFamily, faceName.c_str())),
      itsOwned(true) {
  // A throw here skips the destructor, which is fine as no handle exists.
  if (!itsHandle) throw xCeption("Couldn't create font");
}

Font::Font(HFONT font, bool owned) : itsHandle(font), itsOwned(owned) {}

Font::~Font() {
  if (itsOwned && itsHandle) DeleteObject(itsHandle);
}

}  // namespace SmartWin
