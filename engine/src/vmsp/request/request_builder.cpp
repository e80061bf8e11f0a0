#include "engine/src/vmsp/request/request_builder.h"

#include <limits>

#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/package/query.h"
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

}  // namespace vlim
