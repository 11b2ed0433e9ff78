// The server's turns: a user's share of the server does not grow with its
// connections, and its long work in flight stays within the limit.
#include "turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using qv::objserver::Turns;

// Work of one connection: parts left to do, and whose it is.
struct Work {
  std::uint32_t user;
  int parts;
  bool mayStartLong;
};

// Runs rounds until no work remains (at most `maxRounds`), noting each
// part served by its user.
struct Served {
  std::vector<std::uint32_t> users;
  int rounds = 0;
};

Served runAll(Turns& turns, std::vector<Work>& work, int maxRounds = 100000) {
  Served run;
  std::map<void*, Work*> byItem;
  for (Work& w : work) byItem[&w] = &w;
  while (!turns.empty() && run.rounds < maxRounds) {
    ++run.rounds;
    turns.round([&](void* item) {
      Work* w = byItem.at(item);
      run.users.push_back(w->user);
      return --w->parts > 0;
    });
  }
  return run;
}

// However many connections a user's work comes on, another user's work
// waits at most one part of it between each two of its own parts.
TEST(Turns, EachUserGetsOneShareWhateverItsConnections) {
  for (const int connections : {1, 2, 48}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    Turns turns(64);
    std::vector<Work> work;
    work.reserve(connections + 1);
    for (int i = 0; i < connections; ++i) work.push_back({1000, 5, false});
    work.push_back({0, 5, false});
    for (Work& w : work) turns.add(w.user, &w, w.mayStartLong);
    const Served run = runAll(turns, work);
    EXPECT_TRUE(turns.empty());
    int othersSince = 0, mine = 0;
    for (std::uint32_t user : run.users) {
      if (user == 0) {
        EXPECT_LE(othersSince, 1) << "after " << mine << " of root's parts";
        othersSince = 0;
        if (++mine == 5) break;
      } else {
        ++othersSince;
      }
    }
    EXPECT_EQ(mine, 5);
    EXPECT_EQ(run.users.size(), std::size_t(connections * 5 + 5));
  }
}

// However many long pieces of work a user sends, no more than the limit
// are under way at once; the rest start as those end, and its short calls
// are not held behind them.
TEST(Turns, AUsersLongWorkInFlightStaysWithinTheLimit) {
  constexpr std::size_t kLimit = 4;
  Turns turns(kLimit);
  std::vector<Work> work;
  work.reserve(70);
  for (int i = 0; i < 60; ++i) work.push_back({1000, 3, true});
  for (int i = 0; i < 10; ++i) work.push_back({1000, 1, false});
  for (Work& w : work) turns.add(w.user, &w, w.mayStartLong);
  int rounds = 0;
  std::map<void*, Work*> byItem;
  for (Work& w : work) byItem[&w] = &w;
  int shortServed = 0, roundsForShort = 0;
  while (!turns.empty() && rounds < 10000) {
    ++rounds;
    turns.round([&](void* item) {
      Work* w = byItem.at(item);
      if (!w->mayStartLong && ++shortServed == 10) roundsForShort = rounds;
      EXPECT_LE(turns.inFlight(w->user), kLimit);
      return --w->parts > 0;
    });
    EXPECT_LE(turns.inFlight(1000), kLimit);
  }
  EXPECT_TRUE(turns.empty());
  for (const Work& w : work) EXPECT_EQ(w.parts, 0);
  // The short calls came after the 60 long ones and still went early.
  EXPECT_EQ(shortServed, 10);
  EXPECT_LE(roundsForShort, 40);
}

// Work taken out, whether waiting, in flight or being served, leaves its
// place: a slot in flight goes to the next, and nothing is served again.
TEST(Turns, WorkTakenOutLeavesItsPlace) {
  Turns turns(1);
  std::vector<Work> work = {{7, 3, true}, {7, 2, true}, {8, 5, false}};
  for (Work& w : work) turns.add(w.user, &w, w.mayStartLong);
  std::vector<void*> order;
  turns.round([&](void* item) {
    order.push_back(item);
    return true;
  });
  EXPECT_EQ(turns.inFlight(7), 1u);
  // The first long one goes while in flight: the second may start.
  turns.remove(&work[0]);
  EXPECT_EQ(turns.inFlight(7), 0u);
  // The other user's goes while it is served.
  turns.round([&](void* item) {
    order.push_back(item);
    if (item == &work[2]) turns.remove(item);
    return true;
  });
  const std::vector<void*> expected = {&work[0], &work[2], &work[1], &work[2]};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(turns.inFlight(8), 0u);
  turns.remove(&work[1]);
  EXPECT_TRUE(turns.empty());
}

}  // namespace
