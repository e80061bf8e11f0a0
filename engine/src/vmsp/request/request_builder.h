#pragma once
// The engine's request factory. It holds the ids of requests the host
// cancelled before they were sent (the connection manager asks for each id
// once, when the request's turn comes, and then sends nothing) and builds
// the link's own queries.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vlim {

struct VmspQuery;

class RequestBuilder {
 public:
  // Marks `cancel_id` as cancelled; 0 names no request and is ignored.
  void add_cancel_req(std::uint64_t cancel_id);

  // Whether `cancel_id` was cancelled, forgetting it; false for 0.
  [[nodiscard]] bool take_cancel_req(std::uint64_t cancel_id);

  // The version report sent once after each connect the host asked for:
  // topic "reportsdk", no target, QoS 1.
  [[nodiscard]] static VmspQuery build_report_sdk_versions(
      const std::map<std::string, std::string>& sdk_versions, std::string_view app_version);

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> cancelled_;
};

}  // namespace vlim
