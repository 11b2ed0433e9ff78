// Ids and secrets a client sees must not repeat: with the kernel's source a
// million draws never meet (a meeting would take about 2^32 of them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server.h"

TEST(RandomId, AMillionDrawsAreAllDifferentAndNeverZero) {
  std::vector<std::uint64_t> ids(1'000'000);
  for (auto& id : ids) id = qv::objserver::randomId();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}
