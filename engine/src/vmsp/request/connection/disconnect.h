#pragma once
// The request a client Disconnect carries. Whatever the server answers, or
// whether it answers at all, it ends the connection for good: the cached
// login token is dropped, the status becomes Disconnected(UserLogout), the
// record "P-disconnect-R" is written under the call's trace id, and then the
// caller's completion runs (the host's callback with 0, or nothing).
//
// The answer may come late, after the host asked to connect again (the old
// link's end answers it too). It then belongs to a connection that is over:
// the new connect's token and status stay as they are, and the late answer
// is recorded before the completion runs. Either way it ends the link it was
// sent on, which nothing else ends (ConnectContext::hand_to_its_end): a new
// connect waits for that end before its own link replaces the old one.

#include <cstdint>
#include <memory>

#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class CmpAgent;

class DisconnectRequest final : public Request {
 public:
  // `connect_generation`: the connect generation current when the host
  // asked for the disconnect (ConnectContext::connect_generation); `link`:
  // the agent of the link it goes out on.
  DisconnectRequest(std::int64_t trace_id, std::uint64_t connect_generation,
                    std::weak_ptr<CmpAgent> link, UniqueFunction<void()> completion)
      : trace_id_(trace_id),
        connect_generation_(connect_generation),
        link_(std::move(link)),
        completion_(std::move(completion)) {}

  // The Disconnect is built from its mode; the request has no topic, QoS or
  // body of its own.
  [[nodiscard]] std::string_view get_method() const override { return {}; }
  [[nodiscard]] std::uint8_t get_qos() const override { return 0; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return {}; }

  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;

 private:
  std::int64_t trace_id_;
  std::uint64_t connect_generation_;
  std::weak_ptr<CmpAgent> link_;
  UniqueFunction<void()> completion_;
};

}  // namespace vlim
