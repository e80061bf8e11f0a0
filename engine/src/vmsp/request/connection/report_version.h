#pragma once
// The query that tells the server, once after each connect the host asked
// for, which SDK components and which app version the host runs. Its answer
// is ignored.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

class ReportVersionsRequest final : public Request {
 public:
  // Key: the SDK versions as one JSON object; value: the app version.
  ReportVersionsRequest(const std::map<std::string, std::string>& sdk_versions,
                        std::string_view app_version);

  [[nodiscard]] std::string_view get_method() const override { return "reportsdk"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] bool answers_in_place() const override { return true; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext>, EngineError, std::int64_t, std::vector<std::uint8_t>,
      std::optional<std::vector<std::uint8_t>>) override;

 private:
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
