#pragma once
// The server uids of pushed messages of one pull cursor that were handled
// while a pull would still bring them again (sent after the place pulls of
// that cursor ask from), each with its send time, so that they can be let
// go once that place has passed them. Not thread-safe: its owner locks it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace vlim {

class HandledPushes {
 public:
  [[nodiscard]] bool contains(const std::string& uid) const { return time_of_.contains(uid); }
  [[nodiscard]] std::size_t size() const noexcept { return time_of_.size(); }

  // Keeps `uid`, sent at `time`; false when it was kept already.
  bool add(const std::string& uid, std::int64_t time);
  // Lets go of `uid`; false when it was not kept.
  bool remove(const std::string& uid);
  // Lets go of those sent at or before `place`; how many went.
  std::size_t let_go_up_to(std::int64_t place);
  void clear() noexcept;

 private:
  std::unordered_map<std::string, std::int64_t> time_of_;
  // The same entries by send time; the uids point to the keys of time_of_,
  // which stay where they are while their entries live.
  std::multimap<std::int64_t, const std::string*> by_time_;
};

}  // namespace vlim
