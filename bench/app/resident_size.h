// The process's resident size, read from /proc, for the memory figures.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace appbench {

// A value from /proc/self/status in kB, such as "VmHWM" (the peak resident
// size) or "VmRSS"; -1 when it cannot be read.
inline long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

// Starts the peak resident size afresh from the current one.
inline bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace appbench
