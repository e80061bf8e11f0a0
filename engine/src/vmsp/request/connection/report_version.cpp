/*
 * Encodes the report once, at construction, so get_pb_data only copies stored bytes; the answer
 * handler ends without reading status or engine.
 */
#include "engine/src/vmsp/request/connection/report_version.h"

#include "engine/src/vmsp/protobuf/chatroom_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"

namespace vlim {

ReportVersionsRequest::ReportVersionsRequest(const std::map<std::string, std::string>& sdk_versions,
                                             std::string_view app_version) {
  // Both fields are always set: the encoding cannot fail.
  body_ = pb_encode(make_report_versions_body(sdk_versions, app_version)).value_or(PbBytes{});
}

boost::asio::awaitable<void> ReportVersionsRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>>) {
  // Makes this a coroutine: with nothing to await, the body would otherwise return no awaitable.
  co_return;
}

}  // namespace vlim
