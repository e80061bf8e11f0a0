#pragma once
// The download-URL query of an uploaded object; its topic names the store
// that holds the object. The answer's URL is handed over unchanged.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

namespace pb {
class PbGetDownloadUrlRequest;
}

class GetDownloadUrlRequest final : public Request {
 public:
  using Callback = UniqueFunction<void(Result<std::string>)>;

  // `store_kind`: 0 Qiniu, 1 Alibaba Cloud OSS, 2 Amazon S3, 3 stc, 4 and
  // above MinIO.
  GetDownloadUrlRequest(pb::PbGetDownloadUrlRequest body, std::uint8_t store_kind,
                        Callback callback);
  ~GetDownloadUrlRequest() override;

  // The store's topic (download_url_topic).
  [[nodiscard]] std::string_view get_method() const override;
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override;

  // A refusal, time-out or lost link gives its status; a successful answer
  // without a body that decodes gives NetDataParserFailed; otherwise the URL,
  // also when it is empty.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::unique_ptr<pb::PbGetDownloadUrlRequest> body_;
  std::uint8_t store_kind_;
  Callback callback_;
};

}  // namespace vlim
