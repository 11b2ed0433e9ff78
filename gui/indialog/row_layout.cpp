/*
 * Moves a cursor through an area: each rectangle takes the cursor's place, which then advances by
 * its width plus a gap. Setting an area puts the cursor back at its first slot. Grid sizing reads
 * the same corners and gaps but leaves the cursor alone.
 */
#include "gui/indialog/row_layout.h"

#include <algorithm>

using SmartWin::Point;
using SmartWin::Rectangle;

RowLayout::RowLayout() : areaTopLeft(0, 0), areaBottomRight(100000, 100000) {}

void RowLayout::setArea(const Rectangle& area, std::int32_t borderX, std::int32_t borderY) {
  setAreaCorners(area.pos, area.bottomRight(), borderX, borderY);
}

void RowLayout::setAreaSize(Point size, std::int32_t borderX, std::int32_t borderY) {
  setAreaCorners(Point(0, 0), size, borderX, borderY);
}

void RowLayout::setAreaCorners(Point topLeft, Point bottomRight, std::int32_t borderX, std::int32_t borderY) {
  areaTopLeft = topLeft;
  areaBottomRight = bottomRight;
  border = Point(borderX, borderY);
  position = topLeft + border;
  rowHeight = 0;
}

Rectangle& RowLayout::place(Rectangle& rect) {
  // Wrapping comes first because it may move the cursor this rectangle is about to take.
  wrapIfNeeded(rect);
  rect.pos = position;
  position.x += rect.width() + border.x;
  rowHeight = std::max(rowHeight, rect.height());
  return rect;
}

void RowLayout::newRow() {
  position.x = areaTopLeft.x + border.x;
  position.y += rowHeight + border.y;
  rowHeight = 0;
}

void RowLayout::wrapIfNeeded(const Rectangle& rect) {
  const std::int64_t areaWidth = std::int64_t(areaBottomRight.x) - areaTopLeft.x;
  // 64-bit sums: a huge rectangle must not wrap around and look small.
  const std::int64_t end = std::int64_t(position.x) + rect.width() + border.x;
  // A rectangle wider than the area stays on the current row, since no row could hold it.
  if (rect.width() <= areaWidth && end > areaBottomRight.x) newRow();
}

std::int32_t RowLayout::cellExtent(std::int32_t extent, std::int32_t count, std::int32_t gap) {
  if (count < 1) return 0;  // no grid to divide; callers pass at least 1
  // There is one more gap than cells: extent 100, 3 cells and gap 5 leave 80, so each gets 26.
  const std::int64_t free = std::int64_t(extent) - std::int64_t(gap) * (std::int64_t(count) + 1);
  return static_cast<std::int32_t>(free / count);
}

std::int32_t RowLayout::cellSize(std::int32_t rows, std::int32_t columns, Point& size) const {
  size.x = cellExtent(areaBottomRight.x - areaTopLeft.x, columns, border.x);
  size.y = cellExtent(areaBottomRight.y - areaTopLeft.y, rows, border.y);
  return size.y;
}
