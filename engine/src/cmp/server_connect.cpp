// The server connect: the walk of the server addresses and the connect waiter.
#include <boost/asio/this_coro.hpp>

#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/cmp_worker.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/vmsp_codec.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// How one connection attempt ended.
struct AttemptEnd {
  // Position in the walk's server list; the same index picks the attempt's trace id and its abort
  // handle.
  std::size_t index = 0;
  std::expected<VLSocketClient::Connected, SocketError> result;
};

// Takes everything by value because the spawned attempt can outlive the walk, which returns as
// soon as one server answers.
asio::awaitable<void> run_attempt(std::shared_ptr<EngineContext> engine, ServerAddr server,
                                  Millis delay, std::int64_t trace_id,
                                  std::shared_ptr<ConnectAbort> abort, ChanSender<AttemptEnd> ends,
                                  std::size_t index) {
  // Read before the call below, which moves `engine` away.
  const Millis timeout = engine->timeouts.socket_connect;
  auto result =
      co_await VLSocketClient::try_connect(std::move(engine), server.connectable_addr(), delay,
                                           timeout, trace_id, server.protocol, std::move(abort));
  // Once the walk is over nobody takes it: a socket is then closed here.
  (void)ends.try_send(AttemptEnd{index, std::move(result)});
}

void log_request_none(const EngineContext& engine) {
  log_description(engine, LogLevel::Debug, "P-connect_request_none-S", "connect request is None");
}

}  // namespace

// Starts one staggered attempt per address, all reporting to one channel, then tries the sockets
// in the order they connect, not in list order. A socket wins only when its Connect is answered;
// otherwise the next report is awaited. `package` is a reference, so the caller must keep it alive
// until this coroutine ends.
asio::awaitable<std::expected<void, SocketError>> CmpWorker::connect_by_tcp_strategy(
    VmspConnect& package) {
  const EngineContext& engine = *engine_;
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t count = package.server_list.size();
  std::vector<std::int64_t> traces;
  std::vector<std::shared_ptr<ConnectAbort>> aborts;
  auto [ends_tx, ends] = Chan<AttemptEnd>::unbounded();
  for (std::size_t i = 0; i < count; ++i) {
    traces.push_back(static_cast<std::int64_t>(logging::Logger::generate_trace_id()));
    aborts.push_back(std::make_shared<ConnectAbort>());
    // Staggers the starts: with three addresses the delays are 0, one and two intervals.
    const Millis delay = engine.timeouts.connect_address_interval * static_cast<Millis::rep>(i);
    spawn(ex, run_attempt(engine_, package.server_list[i], delay, traces[i], aborts[i], ends_tx, i),
          "connect attempt");
  }
  {
    // The channel ends once every attempt has reported.
    auto drop = std::move(ends_tx);
  }
  // Aborts every attempt, finished or not. A walk that runs out of reports does not need it, as no
  // attempt is left by then.
  const auto drop_all = [&] {
    for (auto& abort : aborts) abort->abort();
  };

  for (std::size_t remaining = count; remaining > 0; --remaining) {
    auto end = co_await ends.receive();
    if (!end) break;
    if (!end->result) {
      // One refusal ends the whole walk, even with other attempts pending; any other error only
      // uses up its own report. The request stays unanswered here, so connect() answers it.
      if (end->result.error() == SocketError::ConnectionRefused) {
        drop_all();
        co_return std::unexpected(SocketError::ConnectionRefused);
      }
      continue;
    }
    auto& connected = *end->result;
    log_fields(engine, LogLevel::Debug, "P-connect_socket_addr-S", "addr",
               {connected.client.get_addr()});
    socket_.reset();
    socket_.emplace(std::move(connected.client));
    // The new generation ties the receive loop, the connect waiter and the live mark to this one
    // socket.
    generation_ = tables_->new_generation();
    // The other attempts are only logged here, not aborted: they are the fallback if this socket
    // gets no answer.
    for (std::size_t i = 0; i < count; ++i) {
      if (i == end->index) continue;
      log_description(engine, LogLevel::Error, "P-connect_socket-E", "connect tcp dropped.",
                      traces[i]);
    }
    spawn(ex, loop_vmsp_recv(engine_, std::move(connected.packages), tables_, generation_),
          "loop_vmsp_recv");
    // Registered before the Connect is written, so that even a very quick answer finds its waiter.
    auto waiter = tables_->register_connect(generation_, engine.timeouts.connect_ack);

    auto payload = package.payload();
    if (!payload || !vmsp_encode_into(package.header.to_byte(), *payload,
                                      engine.engine_config().cloud_type, frame_)) {
      // Fields too long for a Connect: no server can be asked.
      (void)tables_->take_connect(generation_);
      socket_.reset();
      drop_all();
      co_return std::unexpected(SocketError::SocketConnectionFailed);
    }
    auto written = co_await write_encoded();
    if (written) {
      auto answer = co_await waiter.async_receive();
      // Two checks: the wait itself must succeed, and what it gave must hold an answer.
      if (answer && *answer) {
        // The generation goes live only after the server's answer, not when the socket connects.
        tables_->set_live(generation_);
        log_fields(engine, LogLevel::Info, "P-connect_socket_send-R", "code", {"Success"});
        if (package.request) {
          co_await answer_request(engine_, std::move(package.request), EngineError::Success, 0, {},
                                  std::move((*answer)->payload));
        } else {
          log_request_none(engine);
        }
        drop_all();
        co_return std::expected<void, SocketError>{};
      }
    } else {
      (void)tables_->take_connect(generation_);
    }
    // This socket failed: its package loop ends with it, and the walk goes
    // on with the attempts that remain.
    socket_.reset();
  }
  // Reached when no socket was answered, and at once for an empty server list, since the loop then
  // never runs.
  if (package.request) {
    co_await answer_request(engine_, std::move(package.request),
                            EngineError::SocketConnectionFailed);
  } else {
    log_request_none(engine);
  }
  co_return std::unexpected(SocketError::SocketConnectionFailed);
}

// Owns the package for the whole walk and answers the request on the failures that return without
// doing so: a refusal, or a Connect that cannot be encoded.
asio::awaitable<CmdResult> CmpWorker::connect(VmspConnect package) {
  log_description(*engine_, LogLevel::Debug, "P-connect_send_cmd-S", "will send packet connect");
  auto result = co_await connect_by_tcp_strategy(package);
  if (!result) {
    if (package.request) {
      co_await answer_request(engine_, std::move(package.request),
                              EngineError::from(result.error()));
    } else {
      log_request_none(*engine_);
    }
  }
  co_return result;
}

}  // namespace vlim
