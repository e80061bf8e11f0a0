#pragma once
// The ping worker of one link: sends pings on a schedule that depends on
// whether the app is in the foreground (Active, every 15 s) or the
// background (Adaptive: 15, 15, 15, 30 and 45 s as answers keep coming, then
// Stable, every 60 s), and drops the link to Idle and starts a reconnect
// after two pings in a row found no answer within the pong wait. It sends
// nothing until told the link is Connected or the app changed state.
//
// The agent is the worker's only sender and lives in the connection
// context: releasing the link ends the worker.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/platform/chan.h"

namespace vlim {

class EngineContext;

enum class PingCmd : std::uint8_t { Connected, EnterForeground, EnterBackground, PingSuccess };
[[nodiscard]] std::string_view to_string(PingCmd command) noexcept;

enum class PingMode : std::uint8_t { Idle, Active, Adaptive, Stable };
[[nodiscard]] std::string_view to_string(PingMode mode) noexcept;

// Commands a sender may queue before it waits for the worker.
inline constexpr std::size_t kPingChannelCapacity = 32;

class PingAgent {
 public:
  // Starts the worker on `executor`.
  [[nodiscard]] static std::shared_ptr<PingAgent> create(
      const std::shared_ptr<EngineContext>& engine, const boost::asio::any_io_executor& executor);

  explicit PingAgent(ChanSender<PingCmd> commands) : commands_(std::move(commands)) {}

  // Each queues one command, waiting while the channel is full; a worker that
  // has ended drops it.
  boost::asio::awaitable<void> connected() { return send(PingCmd::Connected); }
  boost::asio::awaitable<void> enter_foreground() { return send(PingCmd::EnterForeground); }
  boost::asio::awaitable<void> enter_background() { return send(PingCmd::EnterBackground); }
  boost::asio::awaitable<void> ping_success() { return send(PingCmd::PingSuccess); }

 private:
  boost::asio::awaitable<void> send(PingCmd command);

  ChanSender<PingCmd> commands_;
};

// The worker task; ends when its channel closes.
boost::asio::awaitable<void> loop_ping_recv(std::shared_ptr<EngineContext> engine,
                                            ChanReceiver<PingCmd> commands);

}  // namespace vlim
