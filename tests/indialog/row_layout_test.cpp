/*
 * Checks where RowLayout puts items in an area, row by row. Each test sets an area and its
 * borders, sends sizes through placeAll and compares the positions returned. Placement goes on
 * from one call to the next until an area is set again, so the order of sizes and calls matters.
 */
#include "gui/indialog/row_layout.h"

#include <gtest/gtest.h>

#include <vector>

using SmartWin::Point;
using SmartWin::Rectangle;

namespace {

std::vector<Point> placeAll(RowLayout& layout, const std::vector<Point>& sizes) {
  std::vector<Point> out;
  for (Point s : sizes) {
    Rectangle r(Point(-1, -1), s);
    out.push_back(layout.place(r).pos);
    EXPECT_EQ(r.size, s) << "place must not resize";
  }
  return out;
}

TEST(RowLayout, FreshLayoutPlacesAtOrigin) {
  RowLayout layout;
  EXPECT_EQ(placeAll(layout, {{40, 10}}), std::vector<Point>{Point(0, 0)});
}

struct PlaceCase {
  const char* name;
  std::vector<Point> sizes;
  std::vector<Point> expected;
};

TEST(RowLayout, PlacesInRowsInsideBorderedArea) {
  // The third 40 would start at 92 and end past 96, the edge less its border, so it wraps to 12 +
  // 10 + 12 = 34.
  const PlaceCase cases[] = {
      {"wraps third", {{40, 10}, {40, 10}, {40, 10}}, {{4, 12}, {48, 12}, {4, 34}}},
      {"ends exactly one border before edge", {{92, 10}}, {{4, 12}}},
      {"one past starts a new row even when empty", {{93, 10}}, {{4, 24}}},
      {"wider than area stays in row", {{40, 10}, {200, 10}}, {{4, 12}, {48, 12}}},
      {"tallest sets next row", {{40, 10}, {40, 30}, {40, 5}}, {{4, 12}, {48, 12}, {4, 54}}},
  };
  for (const auto& c : cases) {
    RowLayout layout;
    layout.setAreaCorners(Point(0, 0), Point(100, 50), 4, 12);
    EXPECT_EQ(placeAll(layout, c.sizes), c.expected) << c.name;
  }
}

TEST(RowLayout, SettersAgreeAndRestartPlacement) {
  RowLayout a, b, c;
  a.setArea(Rectangle(10, 20, 100, 50), 4, 12);
  b.setAreaCorners(Point(10, 20), Point(110, 70), 4, 12);
  c.setAreaSize(Point(100, 50), 4, 12);
  for (RowLayout* l : {&a, &b}) {
    EXPECT_EQ(placeAll(*l, {{40, 10}, {40, 10}, {40, 10}}), (std::vector<Point>{{14, 32}, {58, 32}, {14, 54}}));
    // Setting the area again must drop the three items placed so far, or the next would not land
    // at the first corner.
    l->setArea(Rectangle(10, 20, 100, 50), 4, 12);
    EXPECT_EQ(placeAll(*l, {{40, 10}}), std::vector<Point>{Point(14, 32)});
  }
  EXPECT_EQ(placeAll(c, {{40, 10}}), std::vector<Point>{Point(4, 12)});
}

TEST(RowLayout, NewRowReturnsToLeftBorder) {
  RowLayout layout;
  layout.setAreaSize(Point(100, 50), 4, 12);
  placeAll(layout, {{10, 7}});
  layout.newRow();
  EXPECT_EQ(placeAll(layout, {{10, 7}}), std::vector<Point>{Point(4, 31)});
}

TEST(RowLayout, CellSizes) {
  RowLayout layout;
  layout.setAreaSize(Point(1424, 780), 5, 8);
  Point cell;
  // Borders lie around and between cells: (780 - 4 * 8) / 3 = 249 high, which is also returned,
  // and (1424 - 3 * 5) / 2 = 704 wide.
  EXPECT_EQ(layout.cellSize(3, 2, cell), 249);
  EXPECT_EQ(cell, Point(704, 249));
  EXPECT_EQ(RowLayout::cellExtent(10, 3, 4), -2) << "too small an extent passes on negative";
  EXPECT_EQ(RowLayout::cellExtent(-7, 2, 0), -3) << "division cuts toward zero";
  EXPECT_EQ(RowLayout::cellExtent(100, 0, 4), 0) << "no cells: no division by zero";
}

}  // namespace
