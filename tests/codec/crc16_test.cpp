#include "engine/codec/crc16.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Crc16, KnownCheckValues) {
  const std::vector<unsigned char> text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(computeCrc16(text, 0x8408, 0xFFFF, true), 0x906E);   // X.25
  EXPECT_EQ(computeCrc16(text, 0x8408, 0x6363, false), 0xBF05);  // ISO 14443-3 A
  EXPECT_EQ(computeCrc16({}, 0x8408, 0x6363, false), 0x6363);
  EXPECT_EQ(computeCrc16({}, 0x8408, 0xFFFF, true), 0x0000);
}

}  // namespace
}  // namespace qv
