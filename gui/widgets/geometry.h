// Positions and sizes in client pixels, as the toolkit hands them around.
#pragma once

#include <cstdint>

namespace SmartWin {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;

  constexpr Point() = default;
  constexpr Point(std::int32_t x_, std::int32_t y_) : x(x_), y(y_) {}
  friend constexpr bool operator==(const Point&, const Point&) = default;
  friend constexpr Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
};

// A position and a size; the bottom-right corner is position + size.
struct Rectangle {
  Point pos;
  Point size;

  constexpr Rectangle() = default;
  constexpr Rectangle(Point p, Point s) : pos(p), size(s) {}
  constexpr Rectangle(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) : pos(x, y), size(w, h) {}
  constexpr Point bottomRight() const { return pos + size; }
  constexpr std::int32_t width() const { return size.x; }
  constexpr std::int32_t height() const { return size.y; }
  friend constexpr bool operator==(const Rectangle&, const Rectangle&) = default;
};

}  // namespace SmartWin
