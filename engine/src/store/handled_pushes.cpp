/*
 * Keeps two views of the same uids, by uid and by send time, which must change together.
 */
#include "engine/src/store/handled_pushes.h"

namespace vlim {

bool HandledPushes::add(const std::string& uid, std::int64_t time) {
  const auto [it, added] = time_of_.try_emplace(uid, time);
  if (added) by_time_.emplace(time, &it->first);
  return added;
}

bool HandledPushes::remove(const std::string& uid) {
  const auto it = time_of_.find(uid);
  if (it == time_of_.end()) return false;
  auto [from, to] = by_time_.equal_range(it->second);
  for (; from != to; ++from) {
    // Several uids can share a send time, so the key's address picks the right entry.
    if (from->second == &it->first) {
      by_time_.erase(from);
      break;
    }
  }
  time_of_.erase(it);
  return true;
}

std::size_t HandledPushes::let_go_up_to(std::int64_t place) {
  std::size_t gone = 0;
  auto it = by_time_.begin();
  for (; it != by_time_.end() && it->first <= place; ++it, ++gone) {
    // Looked up before erasing, since the pointer refers to the key being destroyed. The index
    // entries go afterwards, unread.
    time_of_.erase(time_of_.find(*it->second));
  }
  by_time_.erase(by_time_.begin(), it);
  return gone;
}

void HandledPushes::clear() noexcept {
  by_time_.clear();
  time_of_.clear();
}

}  // namespace vlim
