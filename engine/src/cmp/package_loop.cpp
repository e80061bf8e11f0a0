// The package loop of one connected socket.
#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/cmp_worker.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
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
  const EngineError status = EngineError::from_server(*engine->logger, ack.status);
  co_await answer_request(engine, std::move(request), status, ack.time, {}, std::move(ack.body));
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
    log_fields(e, LogLevel::Debug, "P-connect_vmsp_recv-S", "package_type", {package->text()});
    auto& value = package->value;
    if (auto* ack = std::get_if<VmspConnectAck>(&value)) {
      handle_connect_ack(e, *tables, generation, std::move(*ack));
    } else if (auto* query_ack = std::get_if<VmspQueryAck>(&value)) {
      auto request = tables->take_seq(query_ack->message_id, generation);
      spawn(tasks, handle_query_ack(engine, std::move(request), std::move(*query_ack)),
            "handle_query_ack");
    } else if (auto* publish_ack = std::get_if<VmspPublishAck>(&value)) {
      // A PublishAck with the dup flag finishes a reposted message, not a
      // request; reposts are not kept by this loop.
      if (!publish_ack->header.dup) {
        if (auto request = tables->take_seq(publish_ack->message_id, generation)) {
          const EngineError status = EngineError::from_server(*e.logger, publish_ack->status);
          std::vector<std::uint8_t> uid(publish_ack->msg_uid.begin(), publish_ack->msg_uid.end());
          spawn_answer(tasks, engine, std::move(request), status, publish_ack->time,
                       std::move(uid));
        }
      }
    } else if (auto* disconnect = std::get_if<VmspDisconnectAck>(&value)) {
      // The server's answer to the client's own Disconnect. Other reasons
      // change the connection status, which this loop does not do.
      if (disconnect->code == DisconnectAckCode::UserLogout) {
        spawn_answer(tasks, engine, tables->take_disconnect(generation), EngineError::Success);
      }
    }
    // Pushes and pongs are not handled by this loop.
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
    spawn_answer(tasks, engine, std::move(request), EngineError::ConnectionClosed);
  }
  log_description(e, LogLevel::Debug, "P-connect_vmsp_end-S", "loop_vmsp_recv() done!");
}

}  // namespace vlim
