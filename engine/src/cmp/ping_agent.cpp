/*
 * Joins one link's ping worker to its agent by a bounded channel: create gives the receiving end
 * to the spawned task and the sending end to the agent, whose commands all pass through send. The
 * to_string functions supply the names the worker logs.
 */
#include "engine/src/cmp/ping_agent.h"

#include "engine/src/platform/spawn.h"

namespace vlim {

std::string_view to_string(PingCmd command) noexcept {
  switch (command) {
    case PingCmd::Connected: return "Connected";
    case PingCmd::EnterForeground: return "EnterForeground";
    case PingCmd::EnterBackground: return "EnterBackground";
    case PingCmd::PingSuccess: return "PingSuccess";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "PingSuccess";
}

std::string_view to_string(PingMode mode) noexcept {
  switch (mode) {
    case PingMode::Idle: return "Idle";
    case PingMode::Active: return "Active";
    case PingMode::Adaptive: return "Adaptive";
    case PingMode::Stable: return "Stable";
  }
  return "Idle";
}

std::shared_ptr<PingAgent> PingAgent::create(const std::shared_ptr<EngineContext>& engine,
                                             const boost::asio::any_io_executor& executor) {
  auto [tx, rx] = Chan<PingCmd>::bounded(kPingChannelCapacity);
  // The worker may run before the agent exists; it then just waits on an empty channel.
  spawn(executor, loop_ping_recv(engine, std::move(rx)), "loop_ping_recv");
  return std::make_shared<PingAgent>(std::move(tx));
}

boost::asio::awaitable<void> PingAgent::send(PingCmd command) {
  // A worker that has ended no longer needs the notice.
  (void)co_await commands_.send(command);
}

}  // namespace vlim
