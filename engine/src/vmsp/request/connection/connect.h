#pragma once
// The request a Connect carries: it reads the server's answer, and on a
// login the server accepted it stores the connect time, seeds the link's
// message ids and opens the user's files (database, "user.kv",
// "resend_msg.kv"), then hands the connect attempt the user id, or the
// error that ended it. An answer that comes once the host logged out of the
// attempt's connect generation opens nothing and ends with ConnectionCancel.

#include <cstdint>
#include <string>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class ConnectRequest final : public Request {
 public:
  using ResultSender = OneShotSender<Result<std::string>>;

  // `protocol_version` is that of the Connect: it selects the answer's layout.
  // `connect_generation`: the connect generation current when the attempt
  // was made (ConnectContext::connect_generation).
  ConnectRequest(ResultSender result, std::uint8_t protocol_version,
                 std::uint64_t connect_generation)
      : result_(std::move(result)),
        protocol_version_(protocol_version),
        connect_generation_(connect_generation) {}

  // The Connect is built from its own fields; the request has no topic, QoS
  // or body of its own.
  [[nodiscard]] std::string_view get_method() const override { return {}; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return {}; }

  // Success with the ConnectAck's payload as body, or the attempt's failure.
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  ResultSender result_;
  std::uint8_t protocol_version_;
  std::uint64_t connect_generation_;
};

}  // namespace vlim
