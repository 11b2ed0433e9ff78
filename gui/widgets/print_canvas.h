// A printer chosen in the system print dialog, and printing text on it.
#pragma once

#include <string>

#include "win32/commdlg.h"
#include "win32/user32.h"

namespace SmartWin {

class PrintCanvas {
 public:
  // Shows the print dialog, owned by `owner` (which takes no input until it
  // ends); when the user cancels, isValid() is false and nothing else does
  // anything.
  PrintCanvas(HWND owner, DWORD flags);
  ~PrintCanvas();

  PrintCanvas(const PrintCanvas&) = delete;
  PrintCanvas& operator=(const PrintCanvas&) = delete;

  bool isValid() const { return itsDc != nullptr; }
  HDC handle() const { return itsDc; }

  // Prints in `screenFont` at its point size: its height, made for the
  // screen's resolution, is scaled to the printer's.
  bool useScreenFont(HFONT screenFont);

  bool startDocument(const std::string& name);
  // Ends the document; one that is still open when the canvas goes is
  // aborted instead.
  bool endDocument();

  // Prints the text line by line from the top of each page, each line at
  // `left` device units from the left edge, and starts a new page when one
  // is full. A line wider than the page goes on over the next lines. True
  // when every line was printed.
  bool printText(const std::string& text, int left);

 private:
  HDC itsDc = nullptr;
  HFONT itsFont = nullptr;  // made for the printer, ours to delete
  bool itsInDocument = false;
};

}  // namespace SmartWin
