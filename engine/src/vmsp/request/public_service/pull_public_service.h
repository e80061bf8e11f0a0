#pragma once
// The public-service pull ("pullMp"): the server's public-service accounts
// after the newest one stored. A changed list is rebuilt; the accounts are
// written as user rows; then the engine knows the accounts are synchronised,
// which lets pulled public-service messages be stored. It reports through
// that state and error records only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/vmsp/request/request.h"

namespace vlim {

struct LatestPublicService;
struct PublicServiceAccount;
struct TableUser;

// An account as its user row: id, name, portrait, update time, its type, and
// its extra text in the settings column; every other column empty.
[[nodiscard]] TableUser public_service_row(const PublicServiceAccount& account);

class PullPublicServiceRequest final : public Request {
 public:
  // `latest`: the newest stored app public-service account, if any.
  explicit PullPublicServiceRequest(const std::optional<LatestPublicService>& latest);

  [[nodiscard]] std::string_view get_method() const override { return "pullMp"; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 1; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }

  // A refusal, time-out, lost link, or a body that is missing or does not
  // decode writes an error record and changes nothing. Otherwise, in one
  // transaction: with a changed list the app public-service accounts are
  // cleared, the answer's accounts written, and with a changed list the data
  // of accounts no longer listed removed; a failure changes nothing. Then
  // the synchronised flag is set whatever that gave, unless the login that
  // asked has ended.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::vector<std::uint8_t> body_;
};

}  // namespace vlim
