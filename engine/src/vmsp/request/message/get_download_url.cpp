/*
 * Asks for the download URL of a stored object and gives the callback either that URL or an error.
 * The store kind matters only for choosing the topic; the payload comes wholly from the body
 * passed in.
 */
#include "engine/src/vmsp/request/message/get_download_url.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

GetDownloadUrlRequest::GetDownloadUrlRequest(pb::PbGetDownloadUrlRequest body,
                                             std::uint8_t store_kind, Callback callback)
    : body_(std::make_unique<pb::PbGetDownloadUrlRequest>(std::move(body))),
      store_kind_(store_kind),
      callback_(std::move(callback)) {}

GetDownloadUrlRequest::~GetDownloadUrlRequest() = default;

std::string_view GetDownloadUrlRequest::get_method() const {
  // Worked out from the store kind on each call, so the request keeps no topic string of its own.
  return download_url_topic(store_kind_);
}

std::vector<std::uint8_t> GetDownloadUrlRequest::get_pb_data() const {
  // The builder always sets the required file type and key.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> GetDownloadUrlRequest::deal_with_response(
    std::shared_ptr<EngineContext>, EngineError status, std::int64_t, std::vector<std::uint8_t>,
    std::optional<std::vector<std::uint8_t>> body) {
  // A bad status and an unreadable body come back as the same kind of failure, so one test below
  // covers both.
  auto answer = read_answer<pb::PbGetDownloadUrlResponse>(status, body);
  auto callback = std::move(callback_);
  if (!answer) {
    callback(std::unexpected(answer.error()));
  } else {
    // The string is moved out of the decoded answer, a local that is dropped right after, which
    // saves a copy.
    callback(std::move(*answer->mutable_downloadurl()));
  }
  co_return;
}

}  // namespace vlim
