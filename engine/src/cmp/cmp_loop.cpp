// The command loop and the commands other than the server connect.
#include <boost/asio/this_coro.hpp>

#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/cmp_worker.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/vmsp/package/topic_payload.h"
#include "engine/src/vmsp/vmsp_codec.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kPublishAckHeader = 0x40;
constexpr std::uint8_t kQueryConfirmHeader = 0x70;
constexpr std::uint8_t kPingHeader = 0xC0;

// Answers a command's request ConnectionClosed (EngineDropped when the
// engine is ending); the loop has ended.
void refuse(const std::shared_ptr<EngineContext>& engine, const std::shared_ptr<CmpTables>& tables,
            CmpCmd command) {
  spawn_answer(tables->tasks(), engine, command.take_request(), closed_status(engine.get()));
}

// The next message id of the live link that no outstanding request holds;
// 0 when every id is taken.
std::uint16_t draw_message_id(const ConnectionContext& link, const CmpTables& tables) {
  for (int tries = 0; tries < 65535; ++tries) {
    const std::uint16_t id = link.next_message_id();
    if (!tables.is_outstanding(id)) return id;
  }
  return 0;
}

struct QueryTraits {
  static constexpr std::string_view kTag = "P-connect_send_query-S";
  static constexpr std::string_view kText = "will send packet query";
};
struct PublishTraits {
  static constexpr std::string_view kTag = "P-connect-S";
  static constexpr std::string_view kText = "will send packet publish";
};

}  // namespace

CmpWorker::CmpWorker(std::shared_ptr<EngineContext> engine, std::shared_ptr<CmpTables> tables)
    : engine_(std::move(engine)), tables_(std::move(tables)) {}

asio::awaitable<CmdResult> CmpWorker::write_encoded() {
  if (!socket_) co_return std::unexpected(SocketError::SocketClosed);
  co_return co_await socket_->send(*engine_, frame_);
}

asio::awaitable<CmdResult> CmpWorker::write_frame(std::uint8_t header,
                                                  std::span<const std::uint8_t> payload) {
  // Payloads here are a few bytes: encoding cannot fail.
  (void)vmsp_encode_into(header, payload, engine_->engine_config().cloud_type, frame_);
  co_return co_await write_encoded();
}

template <class Package>
asio::awaitable<CmdResult> CmpWorker::send_package(Package package) {
  constexpr bool kQuery = std::is_same_v<Package, VmspQuery>;
  using Traits = std::conditional_t<kQuery, QueryTraits, PublishTraits>;
  const EngineContext& engine = *engine_;
  log_description(engine, LogLevel::Debug, Traits::kTag, Traits::kText);
  auto request = std::move(package.request);
  if (!request) {
    // Nobody would receive the answer; nothing is sent.
    log_fields(engine, LogLevel::Error, "P-cmp_agent-S", "info",
               {"package without a request dropped"});
    co_return CmdResult{};
  }
  const auto answer = [&](EngineError status) {
    spawn_answer(tables_->tasks(), engine_, std::move(request), status);
  };
  if (engine_->request_builder.take_cancel_req(package.cancel_id)) {
    if constexpr (kQuery) {
      log_fields(engine, LogLevel::Info, "P-connect_canceled-S", "cancel_id", {package.cancel_id});
    } else {
      log_fields(engine, LogLevel::Info, "P-connect-S", "publish_canceled_cancel_id",
                 {package.cancel_id});
    }
    answer(EngineError::RequestCanceled);
    co_return CmdResult{};
  }

  // The status first, then the link: neither lock is held while taking the
  // other.
  const ConnectionStatus status = co_await current_connection_status(*engine_);
  std::uint16_t message_id = 0;
  bool live = false;
  // A send handed to the link just before its login's logout, and queued
  // after it, goes out on no link: the server never sees it.
  if (!request->of_ended_login()) {
    auto link = co_await engine_->connect_context().connection_context();
    // Only this loop's own link counts: a link that replaced it draws its
    // ids and answers its requests itself.
    live = status == ConnectionStatus::connected() && link->has_value() && (*link)->cmp_agent() &&
           (*link)->cmp_agent()->tables() == tables_;
    if (live) message_id = draw_message_id(**link, *tables_);
  }
  if (!live) {
    // Destroy ends the logins' files too: what it stops hears the engine's
    // end, not a logout's.
    answer(closed_status(engine_.get()));
    co_return CmdResult{};
  }
  if (message_id == 0) {
    // 65,535 requests still wait for their answers.
    answer(EngineError::RequestOverFrequency);
    co_return CmdResult{};
  }
  if (!socket_) {
    answer(EngineError::ConnectionClosed);
    co_return std::unexpected(SocketError::SocketClosed);
  }
  package.message_id = message_id;
  auto payload = topic_payload(package.topic, package.target_id, message_id, request.get());
  if (!payload || !vmsp_encode_into(package.header.to_byte(), *payload,
                                    engine.engine_config().cloud_type, frame_)) {
    // A topic, target or body too long for a frame: this request can never
    // be sent.
    answer(EngineError::MsgSizeOutOfLimit);
    co_return CmdResult{};
  }
  // Filed before the write, so that the answer never overtakes its entry.
  const bool filed = kQuery || package.header.qos != VmspQos::QosAtMostOnce;
  if (filed && !tables_->register_seq(message_id, generation_, request, package.timeout)) {
    // The socket's reader has ended already.
    answer(EngineError::ConnectionClosed);
    co_return std::unexpected(SocketError::SocketClosed);
  }
  auto written = co_await write_encoded();
  if (!filed)
    answer(written ? EngineError(EngineError::Success) : EngineError::from(written.error()));
  co_return written;
}

asio::awaitable<CmdResult> CmpWorker::disconnect(VmspDisconnect package) {
  log_description(*engine_, LogLevel::Debug, "P-disconnect_send_cmd-S",
                  "will send packet disconnect");
  auto request = std::move(package.request);
  if (!socket_) {
    spawn_answer(tables_->tasks(), engine_, std::move(request), EngineError::ConnectionClosed);
    co_return std::unexpected(SocketError::SocketClosed);
  }
  if (package.mode == DisconnectMode::KeepPush) {
    // Nothing from the server is awaited.
    spawn_answer(tables_->tasks(), engine_, std::move(request), EngineError::Success);
  } else if (request) {
    auto back = tables_->register_disconnect(generation_, std::move(request),
                                             engine_->timeouts.disconnect_ack);
    // A Disconnect still waiting is replaced and answered; a socket whose
    // reader has ended answers as its end would have.
    const bool replaced = back && !tables_->has_ended(generation_);
    spawn_answer(tables_->tasks(), engine_, std::move(back),
                 replaced ? EngineError::ConnectionClosed : EngineError::Success);
  }
  const auto payload = package.payload();
  co_return co_await write_frame(package.header.to_byte(), payload);
}

asio::awaitable<CmdResult> CmpWorker::execute(CmpCmd command) {
  const EngineContext& engine = *engine_;
  auto& value = command.value;
  if (auto* connect_package = std::get_if<VmspConnect>(&value)) {
    co_return co_await connect(std::move(*connect_package));
  }
  if (auto* disconnect_package = std::get_if<VmspDisconnect>(&value)) {
    co_return co_await disconnect(std::move(*disconnect_package));
  }
  if (auto* query = std::get_if<VmspQuery>(&value)) {
    co_return co_await send_package(std::move(*query));
  }
  if (auto* publish = std::get_if<VmspPublish>(&value)) {
    co_return co_await send_package(std::move(*publish));
  }
  std::uint8_t id_bytes[2] = {};
  const auto big_endian = [&](std::uint16_t id) {
    id_bytes[0] = static_cast<std::uint8_t>(id >> 8);
    id_bytes[1] = static_cast<std::uint8_t>(id & 0xFF);
    return std::span<const std::uint8_t>(id_bytes, 2);
  };
  if (auto* ack = std::get_if<CmpPublishAck>(&value)) {
    log_description(engine, LogLevel::Debug, "P-connect_send_publish_ack-S",
                    "will send packet publish_ack");
    co_return co_await write_frame(kPublishAckHeader, big_endian(ack->message_id));
  }
  if (auto* confirm = std::get_if<CmpQueryConfirm>(&value)) {
    log_description(engine, LogLevel::Debug, "P-connect_query_confirm-S",
                    "will send packet query_confirm");
    co_return co_await write_frame(kQueryConfirmHeader, big_endian(confirm->message_id));
  }
  log_description(engine, LogLevel::Debug, "P-connect_ping-S", "will send packet ping");
  co_return co_await write_frame(kPingHeader, {});
}

asio::awaitable<void> loop_cmp_recv(std::shared_ptr<EngineContext> engine,
                                    ChanReceiver<CmpCmd> commands,
                                    std::shared_ptr<CmpTables> tables) {
  CmpWorker worker(engine, tables);
  log_description(*engine, LogLevel::Debug, "P-connect_com_recv_start-S", "loop_cmp_recv() start!");
  while (true) {
    auto command = co_await commands.receive();
    if (!command) break;
    auto result = co_await worker.execute(std::move(*command));
    if (!result) {
      log_fields(*engine, LogLevel::Error, "P-connect_result_error-S", "error",
                 {to_string(result.error())});
      break;
    }
  }
  log_description(*engine, LogLevel::Debug, "P-connect_com_recv_end-S",
                  "loop_cmp_recv() end! CmpWorker released!");
  worker.release_socket();
  // Producers may still hold the agent: what they queue is answered, never
  // dropped, until the last of them is gone.
  while (true) {
    auto command = co_await commands.receive();
    if (!command) break;
    refuse(engine, tables, std::move(*command));
  }
}

}  // namespace vlim
