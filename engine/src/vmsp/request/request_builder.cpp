#include "engine/src/vmsp/request/request_builder.h"

#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/connection/report_version.h"

namespace vlim {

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

VmspQuery RequestBuilder::build_report_sdk_versions(
    const std::map<std::string, std::string>& sdk_versions, std::string_view app_version) {
  return VmspQuery("reportsdk", "",
                   std::make_unique<ReportVersionsRequest>(sdk_versions, app_version), 1);
}

}  // namespace vlim
