/*
 * Shares service among users by turns: a round takes the user at the front, serves one eligible
 * item from that user's line through the callback, and sends the user to the back while work
 * remains. A per-user count of items in flight holds back new long work. The callback may add or
 * remove items, so a round looks its state up again afterwards.
 */
#include "turns.h"

#include <algorithm>

namespace qv::objserver {

void Turns::put(std::uint32_t user, Entry e) {
  auto [it, made] = lines_.try_emplace(user);
  if (made) order_.push_back(user);
  if (e.inFlight) ++it->second.inFlight;
  it->second.entries.push_back(e);
  where_[e.item] = user;
}

void Turns::add(std::uint32_t user, void* item, bool mayStartLong) { put(user, Entry{item, mayStartLong, false}); }

void Turns::addInFlight(std::uint32_t user, void* item) { put(user, Entry{item, true, true}); }

void Turns::remove(void* item) {
  // An item being served has already left its line and where_, so this flag is what stops round()
  // from queueing it again.
  if (item == serving_) servingRemoved_ = true;
  auto w = where_.find(item);
  if (w == where_.end()) return;
  const std::uint32_t user = w->second;
  where_.erase(w);
  auto l = lines_.find(user);
  if (l == lines_.end()) return;
  Line& line = l->second;
  auto e = std::find_if(line.entries.begin(), line.entries.end(), [&](const Entry& x) { return x.item == item; });
  if (e == line.entries.end()) return;
  if (e->inFlight) --line.inFlight;
  line.entries.erase(e);
  if (line.entries.empty() && line.inFlight == 0) {
    lines_.erase(l);
    order_.erase(std::remove(order_.begin(), order_.end(), user), order_.end());
  }
}

std::size_t Turns::inFlight(std::uint32_t user) const {
  auto it = lines_.find(user);
  return it == lines_.end() ? 0 : it->second.inFlight;
}

void Turns::round(const std::function<bool(void*)>& serve) {
  // Users that come in during the round wait for the next.
  for (std::size_t n = order_.size(); n > 0 && !order_.empty(); --n) {
    const std::uint32_t user = order_.front();
    order_.pop_front();
    auto l = lines_.find(user);
    if (l == lines_.end()) continue;
    Line* line = &l->second;
    // The first eligible entry wins: with a limit of 2 and two in flight, a fresh item that may
    // start long work is passed over for a short or in-flight one behind it.
    auto e = std::find_if(line->entries.begin(), line->entries.end(),
                          [&](const Entry& x) { return x.inFlight || !x.mayStartLong || line->inFlight < longLimit_; });
    if (e == line->entries.end()) {
      order_.push_back(user);
      continue;
    }
    Entry entry = *e;
    line->entries.erase(e);
    where_.erase(entry.item);
    // What may start long work counts in flight while it is served.
    const bool counted = entry.inFlight || entry.mayStartLong;
    // Counting before the call also keeps remove() from erasing this line meanwhile.
    if (counted && !entry.inFlight) ++line->inFlight;
    serving_ = entry.item;
    servingRemoved_ = false;
    const bool more = serve(entry.item);
    serving_ = nullptr;
    // Serving may have changed the lines: this user's is made again if
    // it went.
    line = &lines_[user];
    if (more && !servingRemoved_) {
      // Unfinished work now counts even past the limit, so 2 can become 3.
      if (!counted) ++line->inFlight;
      line->entries.push_back(Entry{entry.item, true, true});
      where_[entry.item] = user;
    } else if (counted) {
      --line->inFlight;
    }
    if (line->entries.empty() && line->inFlight == 0) {
      lines_.erase(user);
      // A line remade during serving has already queued its user again.
      order_.erase(std::remove(order_.begin(), order_.end(), user), order_.end());
    } else if (std::find(order_.begin(), order_.end(), user) == order_.end()) {
      order_.push_back(user);
    }
  }
}

}  // namespace qv::objserver
