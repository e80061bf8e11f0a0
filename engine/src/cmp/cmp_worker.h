#pragma once
// The loops of one link, run on its strand:
// - loop_cmp_recv, the command loop: owns the CmpWorker (the socket and the
//   generation it belongs to), executes one command at a time in arrival
//   order, and ends after the first command whose frame could not be
//   written (or whose connect failed). It then releases the socket and
//   answers every later command's request ConnectionClosed until the last
//   agent is gone, so nothing queued is ever lost unanswered.
// - loop_vmsp_recv, the package loop of one connected socket: reads the
//   socket's packages itself, in arrival order, and settles the tables'
//   entries of its own generation; when the packages end it settles whatever
//   that generation still has filed (connect waiter SocketClosed,
//   disconnect waiter Success, every outstanding request ConnectionClosed).
// Request handlers never run inside either loop: they are tasks of their
// own on the runtime, so a handler that queues new work never waits for the
// loop that answered it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/cmp/cmp_cmd.h"
#include "engine/src/network/socket/socket_client.h"
#include "engine/src/network/socket/socket_error.h"
#include "engine/src/platform/chan.h"
#include "engine/src/vmsp/vmsp_codec.h"

namespace vlim {

class EngineContext;
class CmpTables;

// Developer-log target of the connection manager.
inline constexpr std::string_view kCmpLogTarget = "vlim::cmp";

using CmdResult = std::expected<void, SocketError>;

class CmpWorker {
 public:
  CmpWorker(std::shared_ptr<EngineContext> engine, std::shared_ptr<CmpTables> tables);

  // One command; an error ends the command loop.
  boost::asio::awaitable<CmdResult> execute(CmpCmd command);

  // The server connect: walks the package's server addresses (attempt i
  // starts i × the address interval after the first), keeps the first socket
  // that connects, starts its package loop, sends the Connect and waits for
  // the ConnectAck, falling back to the other attempts when the socket fails
  // or the answer does not come. A refusal ends the whole walk. The
  // ConnectRequest is answered before this returns.
  boost::asio::awaitable<CmdResult> connect(VmspConnect package);

  // Drops the socket: its reader and package loop then end.
  void release_socket() noexcept { socket_.reset(); }

 private:
  boost::asio::awaitable<std::expected<void, SocketError>> connect_by_tcp_strategy(
      VmspConnect& package);
  boost::asio::awaitable<CmdResult> disconnect(VmspDisconnect package);
  template <class Package>
  boost::asio::awaitable<CmdResult> send_package(Package package);
  boost::asio::awaitable<CmdResult> write_frame(std::uint8_t header,
                                                std::span<const std::uint8_t> payload);
  boost::asio::awaitable<CmdResult> write_encoded();

  std::shared_ptr<EngineContext> engine_;
  std::shared_ptr<CmpTables> tables_;
  std::optional<VLSocketClient> socket_;
  std::uint64_t generation_ = 0;     // of `socket_`
  FrameBytes frame_;  // write buffer, kept from frame to frame
};

// The command loop of one agent.
boost::asio::awaitable<void> loop_cmp_recv(std::shared_ptr<EngineContext> engine,
                                           ChanReceiver<CmpCmd> commands,
                                           std::shared_ptr<CmpTables> tables);

// The package loop of one connected socket of generation `generation`.
boost::asio::awaitable<void> loop_vmsp_recv(std::shared_ptr<EngineContext> engine,
                                            PackageReceiver packages,
                                            std::shared_ptr<CmpTables> tables,
                                            std::uint64_t generation);

}  // namespace vlim
