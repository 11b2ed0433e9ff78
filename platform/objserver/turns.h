// Whose work the server does next. Each user with work waiting has a line
// of its own, and a round serves one part from each line in turn: a user
// gets one share of the server however many connections it opens, and
// anyone's call waits at most one part of each other user's work. Long work
// (a tree delete) holds memory while it is under way, so a user has at most
// a few pieces of it in flight; what would start more waits in its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

namespace qv::objserver {

class Turns {
 public:
  explicit Turns(std::size_t longLimit) : longLimit_(longLimit) {}

  // Puts `item` at the back of `user`'s line: a request to serve, which
  // may start long work when `mayStartLong`. An item is in one line at a
  // time.
  void add(std::uint32_t user, void* item, bool mayStartLong);
  // Puts long work already begun at the back of `user`'s line.
  void addInFlight(std::uint32_t user, void* item);
  // Takes `item` out of its line, or out of the round that serves it.
  void remove(void* item);
  bool empty() const { return order_.empty(); }
  // `user`'s long work under way.
  std::size_t inFlight(std::uint32_t user) const;
  std::size_t longLimit() const { return longLimit_; }

  // One round: each user with a line, in turn, has the first of its items
  // that may go now served. `serve` returns true while the item has more
  // to do: it is then long work in flight, and goes to the back of its line.
  void round(const std::function<bool(void*)>& serve);

 private:
  struct Entry {
    void* item;
    bool mayStartLong;
    bool inFlight;
  };
  struct Line {
    std::deque<Entry> entries;
    std::size_t inFlight = 0;  // entries in flight, and the one being served
  };
  void put(std::uint32_t user, Entry e);

  std::size_t longLimit_;
  std::unordered_map<std::uint32_t, Line> lines_;
  std::deque<std::uint32_t> order_;  // users with a line, next first
  std::unordered_map<void*, std::uint32_t> where_;
  void* serving_ = nullptr;
  bool servingRemoved_ = false;
};

}  // namespace qv::objserver
