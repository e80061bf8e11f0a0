#pragma once
// The engine's request factory. For now it holds the ids of requests the host
// cancelled before they were sent: the connection manager asks for each id
// once, when the request's turn comes, and then sends nothing.

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace vlim {

class RequestBuilder {
 public:
  // Marks `cancel_id` as cancelled; 0 names no request and is ignored.
  void add_cancel_req(std::uint64_t cancel_id);

  // Whether `cancel_id` was cancelled, forgetting it; false for 0.
  [[nodiscard]] bool take_cancel_req(std::uint64_t cancel_id);

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> cancelled_;
};

}  // namespace vlim
