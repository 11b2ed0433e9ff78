// The toolkit's one exception class: a fixed text and an error code.
#pragma once

#include <exception>
#include <string>

namespace SmartWin {

class xCeption : public std::exception {
 public:
  // The code defaults to the thread's last error at the point of failure.
  explicit xCeption(const std::string& text);
  xCeption(const std::string& text, unsigned long errorCode);

  const char* what() const noexcept override { return itsText.c_str(); }
  unsigned long errorCode() const noexcept { return itsErrorCode; }

 private:
  std::string itsText;
  unsigned long itsErrorCode;
};

}  // namespace SmartWin
