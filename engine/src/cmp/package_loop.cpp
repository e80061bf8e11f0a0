// The package loop of one connected socket.
#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/cmp_worker.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/spawn.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

void record_socket_closed() {
  if (!common::dev_log::enabled()) return;
  common::dev_log::error(kCmpLogTarget, "Error: {}, {}", to_string(SocketError::SocketClosed),
                         common::capture_stack());
}

// A QueryAck: confirmed when it asks for it (also when its request timed
// out), then its request answered.
asio::awaitable<void> handle_query_ack(std::shared_ptr<EngineContext> engine,
                                       std::unique_ptr<Request> request, VmspQueryAck ack) {
  if (ack.header.qos != VmspQos::QosAtMostOnce) co_await engine->send_query_confirm(ack.message_id);
  if (!request) co_return;
  // A query's answer gives the server's time in whole seconds.
  engine->env().update_server_second(ack.time);
  const EngineError status = EngineError::from_server(*engine->logger, ack.status);
  co_await answer_request(engine, std::move(request), status, ack.time, {}, std::move(ack.body));
}

// The same in the package loop itself; what it throws is logged as a task's
// would be, and reading goes on.
asio::awaitable<void> answer_query_ack_in_place(std::shared_ptr<EngineContext> engine,
                                                std::unique_ptr<Request> request,
                                                VmspQueryAck ack) {
  try {
    co_await handle_query_ack(std::move(engine), std::move(request), std::move(ack));
  } catch (...) {
    log_task_failure("handle_query_ack", std::current_exception());
  }
}

void handle_connect_ack(const EngineContext& engine, CmpTables& tables, std::uint64_t generation,
                        VmspConnectAck ack) {
  auto waiter = tables.take_connect(generation);
  if (!waiter) {
    log_description(engine, LogLevel::Debug, "P-connect_cache_none-S",
                    "handle_conn_ack  get connect_cache is None!");
    return;
  }
  // The walk may have given up already; the answer is then dropped.
  (void)waiter->send(std::move(ack));
}

// Whether `generation` is the socket of the engine's live link: only its
// loop may change the connection status. The loop of a socket the connect
// walk abandoned, of a link that was replaced, or of one a logout left to
// its own end (the status is then the logout's, or a later connect's)
// leaves it alone.
asio::awaitable<bool> is_live_link(EngineContext& engine, const std::shared_ptr<CmpTables>& tables,
                                   std::uint64_t generation) {
  if (!tables->is_live(generation)) co_return false;
  auto link = co_await engine.connect_context().connection_context();
  co_return link->has_value() && !(*link)->is_leaving() && (*link)->cmp_agent() &&
      (*link)->cmp_agent()->tables() == tables;
}

// A server Disconnect other than the answer to the client's own: the status
// follows it. A redirect drops the cached navigation data and reconnects
// when that worked; every other reason ends the connection.
asio::awaitable<void> handle_server_disconnect(std::shared_ptr<EngineContext> engine,
                                               DisconnectAckCode code) {
  const EngineError error = EngineError::from(code);
  if (code == DisconnectAckCode::Redirect) {
    const bool again = co_await engine->handle_connect_error(error);
    if (again) {
      const auto idle = co_await engine->set_connection_status(ConnectionStatus::idle());
      if (idle) co_await engine->reconnect();
      co_return;
    }
  }
  // A refused change is logged there and changes nothing.
  (void)co_await engine->set_connection_status(
      ConnectionStatus::disconnected(DisconnectError::from(error)));
}

}  // namespace

asio::awaitable<void> loop_vmsp_recv(std::shared_ptr<EngineContext> engine,
                                     PackageReceiver packages, std::shared_ptr<CmpTables> tables,
                                     std::uint64_t generation) {
  const EngineContext& e = *engine;
  const auto& tasks = tables->tasks();
  log_description(e, LogLevel::Debug, "P-connect_vmsp_start-S", "loop_vmsp_recv() start!");
  while (true) {
    auto package = co_await packages.receive();
    if (!package) break;
    tables->note_package_read();
    log_fields(e, LogLevel::Debug, "P-connect_vmsp_recv-S", "package_type", {package->text()});
    auto& value = package->value;
    if (auto* ack = std::get_if<VmspConnectAck>(&value)) {
      handle_connect_ack(e, *tables, generation, std::move(*ack));
    } else if (auto* query_ack = std::get_if<VmspQueryAck>(&value)) {
      auto request = tables->take_seq(query_ack->message_id, generation);
      if (!request || request->answers_in_place()) {
        // Waits at most for room on the command channel, as a push's
        // acknowledgement does: answered here, without a hand-off.
        co_await answer_query_ack_in_place(engine, std::move(request), std::move(*query_ack));
      } else {
        spawn(tasks, handle_query_ack(engine, std::move(request), std::move(*query_ack)),
              "handle_query_ack");
      }
    } else if (auto* publish_ack = std::get_if<VmspPublishAck>(&value)) {
      if (publish_ack->header.dup) {
        // Finishes a reposted message of this socket, not a request; handled
        // inside the loop, before the packages behind it.
        if (auto handler = engine->repost_ack_handler()) {
          co_await handler(engine, RepostCache(tables, generation), std::move(*publish_ack));
        }
      } else if (auto request = tables->take_seq(publish_ack->message_id, generation)) {
        e.env().update_server_time(publish_ack->time);
        const EngineError status = EngineError::from_server(*e.logger, publish_ack->status);
        std::vector<std::uint8_t> uid(publish_ack->msg_uid.begin(), publish_ack->msg_uid.end());
        spawn_answer(tasks, engine, std::move(request), status, publish_ack->time, std::move(uid));
      }
    } else if (auto* disconnect = std::get_if<VmspDisconnectAck>(&value)) {
      if (disconnect->code == DisconnectAckCode::UserLogout) {
        // The server's answer to the client's own Disconnect.
        spawn_answer(tasks, engine, tables->take_disconnect(generation), EngineError::Success);
      } else {
        const bool live = co_await is_live_link(*engine, tables, generation);
        if (live) co_await handle_server_disconnect(engine, disconnect->code);
      }
    } else if (std::holds_alternative<VmspPingResp>(value)) {
      co_await engine->ping_success();
    } else if (auto* publish = std::get_if<VmspPublish>(&value)) {
      // The push dispatch acknowledges and handles it; an engine without
      // one installed drops pushes unacknowledged.
      if (auto handler = engine->publish_handler()) {
        co_await handler(engine, std::move(*publish), RepostCache(tables, generation));
      }
    }
    log_description(e, LogLevel::Debug, "P-connect_vmsp_done-S",
                    "handle package done, wait for next tcp package!");
  }

  // The reader has ended: settle what this socket still has filed.
  auto ended = tables->end_generation(generation);
  if (ended.connect) {
    record_socket_closed();
    if (!ended.connect->send(std::unexpected(SocketError::SocketClosed))) {
      log_description(e, LogLevel::Warn, "P-connect_req_tx_failed-S",
                      "clear cmp task, send connect_req_tx failed!");
    }
  }
  spawn_answer(tasks, engine, std::move(ended.disconnect), EngineError::Success);
  for (auto& request : ended.outstanding) {
    record_socket_closed();
    spawn_answer(tasks, engine, std::move(request), closed_status(engine.get()));
  }
  // A link that was up is lost: start again. A link still connecting is the
  // connect walk's to retry.
  const bool live = co_await is_live_link(*engine, tables, generation);
  const ConnectionStatus status = co_await engine->get_connection_status();
  if (live && status == ConnectionStatus::connected()) {
    log_description(e, LogLevel::Debug, "P-connect_set_idle_and_reconnect-S",
                    "loop_vmsp_recv() connection status is Connected, set to Idle and reconnect!");
    const auto idle = co_await engine->set_connection_status(ConnectionStatus::idle());
    if (idle) co_await engine->reconnect();
  }
  log_description(e, LogLevel::Debug, "P-connect_vmsp_end-S", "loop_vmsp_recv() done!");
}

}  // namespace vlim
