#pragma once
// The engine's request factory, one per engine. Every builder makes the
// operation's request and wraps it in its package: the topic and QoS are the
// request's own (get_method, get_qos), the time-out is the engine's request
// time-out, read when the package is built. The factory also holds the ids of
// requests cancelled before they were sent (the connection manager asks for
// each id once, when the request's turn comes, and then sends nothing) and
// hands out fresh cancel ids.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/src/vmsp/request/message/get_download_url.h"
#include "engine/src/vmsp/request/message/get_upload_token.h"
#include "engine/src/vmsp/request/message/pull_message.h"

namespace vlim {

struct Timeouts;
struct VmspQuery;

class RequestBuilder {
 public:
  // `timeouts` must outlive the factory (both are members of the engine
  // context). `last_cancel_id` is where the cancel-id counter starts.
  explicit RequestBuilder(const Timeouts& timeouts, std::uint64_t last_cancel_id = 0);

  // Marks `cancel_id` as cancelled; 0 names no request and is ignored.
  void add_cancel_req(std::uint64_t cancel_id);

  // Whether `cancel_id` was cancelled, forgetting it; false for 0.
  [[nodiscard]] bool take_cancel_req(std::uint64_t cancel_id);

  // A fresh cancel id: 1, 2, 3 …; after the largest value comes 1, never 0.
  [[nodiscard]] std::uint64_t next_cancel_id() noexcept;

  // The version report sent once after each connect the host asked for:
  // topic "reportsdk", no target, QoS 1.
  [[nodiscard]] VmspQuery build_report_sdk_versions(
      const std::map<std::string, std::string>& sdk_versions, std::string_view app_version) const;

  // "qnTkn": store credentials for one upload step, or a private cloud's
  // download authorisation. `size` in bytes (-1 for none) is sent in whole
  // KiB; `ext` only when not empty.
  [[nodiscard]] VmspQuery build_get_upload_token(std::int32_t file_type, std::string_view file_name,
                                                 std::string_view http_method,
                                                 std::string_view query_info, std::string_view url,
                                                 std::string_view ext, std::int64_t size,
                                                 GetUploadTokenRequest::Callback callback) const;

  // The download URL of an uploaded object, on the topic of `store_kind`.
  [[nodiscard]] VmspQuery build_get_download_url(std::int32_t file_type, std::string_view key,
                                                 std::string_view file_name, std::string_view ext,
                                                 std::uint8_t store_kind,
                                                 GetDownloadUrlRequest::Callback callback) const;

  // "pullMsg": the messages after the three stored pull times, one page per
  // answer; no target, QoS 1.
  [[nodiscard]] VmspQuery build_pull_message(std::int64_t send_time, std::int64_t recv_time,
                                             std::int64_t broadcast_time) const;

 private:
  // `request` in a query with its own topic and QoS and the request time-out.
  [[nodiscard]] VmspQuery query(std::unique_ptr<Request> request, std::string target_id) const;

  const Timeouts& timeouts_;
  std::atomic<std::uint64_t> last_cancel_id_;
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> cancelled_;
};

}  // namespace vlim
