/*
 * Checks the arithmetic that places the main window on the desktop and the six boxes in its client
 * area, and the names given to signature padding flags. Tables pair inputs with exact expected
 * results; rectangles read x, y, width, height.
 */
#include <gtest/gtest.h>

#include "app/vekt.h"

using SmartWin::Point;
using SmartWin::Rectangle;

namespace {

TEST(MainWindowBounds, RightThreeQuartersTopFourFifths) {
  const struct {
    Point desktop;
    Rectangle expected;
  } cases[] = {
      {{1920, 1080}, {480, 0, 1440, 864}},
      {{1366, 768}, {341, 0, 1024, 614}},  // each value truncated by itself
      {{0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vekt::mainWindowBounds(c.desktop), c.expected) << c.desktop.x << "x" << c.desktop.y;
}

TEST(BoxCells, GridOfShownPairs) {
  const Point client(1424, 800);
  const int status = 20;
  struct Case {
    const char* name;
    bool symkeyCert, pubPriv;
    std::array<std::optional<Rectangle>, 6> expected;
  };
  // Gaps are 5 across and 8 down: (1424 - 3 * 5) / 2 gives width 704, and three rows in 800 - 20
  // get (780 - 4 * 8) / 3 = 249 each. Hidden boxes keep their place in the array as nullopt.
  const Case cases[] = {
      {"all shown",
       true,
       true,
       {Rectangle(5, 8, 704, 249), Rectangle(714, 8, 704, 249), Rectangle(5, 265, 704, 249),
        Rectangle(714, 265, 704, 249), Rectangle(5, 522, 704, 249), Rectangle(714, 522, 704, 249)}},
      {"both pairs hidden: one row of the whole height",
       false,
       false,
       {Rectangle(5, 8, 704, 800 - 20 - 16), Rectangle(714, 8, 704, 764), std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      {"SYMKEY and CERT hidden: PUBKEY and PRIVKEY move up",
       false,
       true,
       {Rectangle(5, 8, 704, 378), Rectangle(714, 8, 704, 378), std::nullopt, std::nullopt, Rectangle(5, 394, 704, 378),
        Rectangle(714, 394, 704, 378)}},
  };
  for (const auto& c : cases) {
    RowLayout layout;
    EXPECT_EQ(vekt::boxCells(layout, client, status, c.symkeyCert, c.pubPriv), c.expected) << c.name;
  }
}

TEST(BoxCells, TinyClientGivesNoCrash) {
  RowLayout layout;
  const auto cells = vekt::boxCells(layout, Point(3, 2), 20, true, true);
  // Checked first, as reading through an empty optional below would be undefined.
  for (const auto& cell : cells) ASSERT_TRUE(cell.has_value());
  EXPECT_LT(cells[0]->height(), 0) << "passed on; the window clamps before applying";
}

TEST(SignPaddingName, Names) {
  vekt v;
  const struct {
    std::uint32_t flags;
    const char* name;
  } cases[] = {{0, "PKCS1 pad"}, {1, "NO HASH OID pad"}, {4, "X931 pad"}, {2, "Unknown pad"}};
  for (const auto& c : cases) {
    v.signPadFlags = c.flags;
    EXPECT_EQ(v.signPaddingName(), c.name);
  }
}

}  // namespace
