#pragma once
// The connection manager of one link, as the rest of the engine sees it: the
// agent queues commands into the bounded channel of its command loop, which
// turns each into at most one frame on the link's socket (cmp_worker.h).
//
// One agent, one command loop and one set of tables exist per connection
// attempt. The live link's agent sits in the connection context; when its
// last copy is gone, the loop executes what is queued and ends. Every
// request handed to an agent is answered exactly once, also when the loop
// has ended or refuses the command (ConnectionClosed; EngineDropped once the
// engine is gone).

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/cmp/cmp_cmd.h"
#include "engine/src/platform/chan.h"

namespace vlim {

class EngineContext;
class CmpTables;

// Commands a producer may queue before it waits for the loop.
inline constexpr std::size_t kCmpChannelCapacity = 32;

class CmpAgent {
 public:
  // Starts the command loop of a new link on a strand of `executor`, on which
  // the link's socket and loops run; request handlers run as tasks on
  // `executor` itself. Never fails.
  [[nodiscard]] static std::shared_ptr<CmpAgent> create(
      const std::shared_ptr<EngineContext>& engine, const boost::asio::any_io_executor& executor);

  CmpAgent(ChanSender<CmpCmd> commands, std::weak_ptr<EngineContext> engine,
           std::shared_ptr<CmpTables> tables);
  ~CmpAgent();
  CmpAgent(const CmpAgent&) = delete;
  CmpAgent& operator=(const CmpAgent&) = delete;

  // Each queues one command, waiting while the channel is full.
  boost::asio::awaitable<void> connect(VmspConnect package);
  boost::asio::awaitable<void> disconnect(VmspDisconnect package);
  boost::asio::awaitable<void> send_query(VmspQuery package);
  boost::asio::awaitable<void> send_publish(VmspPublish package);
  boost::asio::awaitable<void> send_publish_ack(std::uint16_t message_id);
  boost::asio::awaitable<void> send_query_confirm(std::uint16_t message_id);
  boost::asio::awaitable<void> send_ping();

  // The link's tables; also what tells one link from another.
  [[nodiscard]] const std::shared_ptr<CmpTables>& tables() const noexcept { return tables_; }

 private:
  boost::asio::awaitable<void> queue(CmpCmd command, std::string_view refused);

  ChanSender<CmpCmd> commands_;
  // Weak: the agent lives inside the engine context's connection context.
  std::weak_ptr<EngineContext> engine_;
  std::shared_ptr<CmpTables> tables_;
};

}  // namespace vlim
