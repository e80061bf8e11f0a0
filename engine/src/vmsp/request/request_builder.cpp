#include "engine/src/vmsp/request/request_builder.h"

#include <limits>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/request/connection/report_version.h"

namespace vlim {

RequestBuilder::RequestBuilder(const Timeouts& timeouts, std::uint64_t last_cancel_id)
    : timeouts_(timeouts), last_cancel_id_(last_cancel_id) {}

void RequestBuilder::add_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return;
  std::lock_guard lock(mutex_);
  cancelled_.insert(cancel_id);
}

bool RequestBuilder::take_cancel_req(std::uint64_t cancel_id) {
  if (cancel_id == 0) return false;
  std::lock_guard lock(mutex_);
  return cancelled_.erase(cancel_id) > 0;
}

std::uint64_t RequestBuilder::next_cancel_id() noexcept {
  // Two increments when the first one wraps: 0 names no request.
  const std::uint64_t before = last_cancel_id_.fetch_add(1);
  if (before == std::numeric_limits<std::uint64_t>::max()) return last_cancel_id_.fetch_add(1) + 1;
  return before + 1;
}

VmspQuery RequestBuilder::query(std::unique_ptr<Request> request, std::string target_id) const {
  // Read before the request moves into the package.
  std::string topic(request->get_method());
  const std::uint8_t qos = request->get_qos();
  VmspQuery package(std::move(topic), std::move(target_id), std::move(request), qos);
  package.timeout = timeouts_.request;
  return package;
}

VmspQuery RequestBuilder::build_report_sdk_versions(
    const std::map<std::string, std::string>& sdk_versions, std::string_view app_version) const {
  return query(std::make_unique<ReportVersionsRequest>(sdk_versions, app_version), "");
}

VmspQuery RequestBuilder::build_get_upload_token(std::int32_t file_type, std::string_view file_name,
                                                 std::string_view http_method,
                                                 std::string_view query_info, std::string_view url,
                                                 std::string_view ext, std::int64_t size,
                                                 GetUploadTokenRequest::Callback callback) const {
  return query(
      std::make_unique<GetUploadTokenRequest>(
          make_upload_token_body(file_type, file_name, http_method, query_info, url, ext, size),
          std::move(callback)),
      "");
}

VmspQuery RequestBuilder::build_get_download_url(std::int32_t file_type, std::string_view key,
                                                 std::string_view file_name, std::string_view ext,
                                                 std::uint8_t store_kind,
                                                 GetDownloadUrlRequest::Callback callback) const {
  return query(
      std::make_unique<GetDownloadUrlRequest>(
          make_download_url_body(file_type, key, file_name, ext), store_kind, std::move(callback)),
      "");
}

VmspQuery RequestBuilder::build_pull_message(std::int64_t send_time, std::int64_t recv_time,
                                             std::int64_t broadcast_time) const {
  return query(
      std::make_unique<PullMessageRequest>(make_pull_message_body(
          {.recv_time = recv_time, .send_time = send_time, .broadcast_time = broadcast_time})),
      "");
}

}  // namespace vlim
