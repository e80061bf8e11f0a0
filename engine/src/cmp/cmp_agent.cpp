#include "engine/src/cmp/cmp_agent.h"

#include <string>

#include <boost/asio/strand.hpp>

#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/cmp/cmp_worker.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/platform/spawn.h"

namespace vlim {

namespace asio = boost::asio;

std::shared_ptr<CmpAgent> CmpAgent::create(const std::shared_ptr<EngineContext>& engine,
                                           const asio::any_io_executor& executor) {
  // The link's loops hand work to each other on the strand all the time (an
  // answer handled in the package loop queues the next command). Work the
  // strand schedules from a runtime thread stays on that thread, behind the
  // handler that queued it, instead of waking another thread to take it: the
  // strand runs one handler at a time anyway, and a wake-up costs a round
  // trip more than the handler.
  asio::any_io_executor strand =
      asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
  auto tables = std::make_shared<CmpTables>(engine, strand, executor);
  auto [tx, rx] = Chan<CmpCmd>::bounded(kCmpChannelCapacity);
  spawn(strand, loop_cmp_recv(engine, std::move(rx), tables), "loop_cmp_recv");
  return std::make_shared<CmpAgent>(std::move(tx), engine, std::move(tables));
}

CmpAgent::CmpAgent(ChanSender<CmpCmd> commands, std::weak_ptr<EngineContext> engine,
                   std::shared_ptr<CmpTables> tables)
    : commands_(std::move(commands)), engine_(std::move(engine)), tables_(std::move(tables)) {}

CmpAgent::~CmpAgent() = default;

asio::awaitable<void> CmpAgent::queue(CmpCmd command, std::string_view refused) {
  auto sent = co_await commands_.send(std::move(command));
  if (sent) co_return;
  // The loop is gone (the runtime is shutting down): the command's request,
  // if any, still gets its answer.
  auto engine = engine_.lock();
  if (!engine) {
    co_await answer_request(nullptr, sent.error().value.take_request(), EngineError::EngineDropped);
    co_return;
  }
  const bool connect = std::holds_alternative<VmspConnect>(sent.error().value.value);
  const std::string reason = wait_error_name(sent.error().error);
  if (connect) {
    log_fields(*engine, LogLevel::Error, "P-connect-S", "error", {"channel closed"});
  } else {
    log_fields(*engine, LogLevel::Debug, "P-cmp_agent-S", "info", {std::string(refused) + reason});
  }
  co_await answer_request(engine, sent.error().value.take_request(), closed_status(engine.get()));
}

asio::awaitable<void> CmpAgent::connect(VmspConnect package) {
  return queue(CmpCmd{std::move(package)}, "connect failed ");
}

asio::awaitable<void> CmpAgent::disconnect(VmspDisconnect package) {
  return queue(CmpCmd{std::move(package)}, "send disconnect failed ");
}

asio::awaitable<void> CmpAgent::send_query(VmspQuery package) {
  return queue(CmpCmd{std::move(package)}, "send query failed ");
}

asio::awaitable<void> CmpAgent::send_publish(VmspPublish package) {
  return queue(CmpCmd{std::move(package)}, "send publish failed ");
}

asio::awaitable<void> CmpAgent::send_publish_ack(std::uint16_t message_id) {
  return queue(CmpCmd{CmpPublishAck{message_id}}, "send publish ack failed ");
}

asio::awaitable<void> CmpAgent::send_query_confirm(std::uint16_t message_id) {
  return queue(CmpCmd{CmpQueryConfirm{message_id}}, "send query confirm failed ");
}

asio::awaitable<void> CmpAgent::send_ping() {
  return queue(CmpCmd{CmpPing{}}, "send ping failed ");
}

}  // namespace vlim
