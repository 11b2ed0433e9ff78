// Places rectangles left to right in rows inside an area, with fixed gaps
// between neighbours and at the edges; also sizes the cells of a grid.
#pragma once

#include <cstdint>

#include "gui/widgets/geometry.h"

class RowLayout {
 public:
  RowLayout();

  void setArea(const SmartWin::Rectangle& area, std::int32_t borderX, std::int32_t borderY);
  void setAreaSize(SmartWin::Point size, std::int32_t borderX, std::int32_t borderY);
  void setAreaCorners(SmartWin::Point topLeft, SmartWin::Point bottomRight, std::int32_t borderX, std::int32_t borderY);

  SmartWin::Rectangle& place(SmartWin::Rectangle& rect);
  void newRow();
  // Size of one cell of a rows x columns grid; returns its height.
  std::int32_t cellSize(std::int32_t rows, std::int32_t columns, SmartWin::Point& size) const;
  static std::int32_t cellExtent(std::int32_t extent, std::int32_t count, std::int32_t gap);
  void wrapIfNeeded(const SmartWin::Rectangle& rect);

  SmartWin::Point position;
  SmartWin::Point border;
  std::int32_t rowHeight = 0;
  SmartWin::Point areaTopLeft;
  SmartWin::Point areaBottomRight;
};
