// The engine context's entries to the live link.
#include "engine/src/cmp/answer.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/engine_context/engine_status.h"
#include "engine/src/store/db_agent.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

// The live link's agent, or null. The read guard is released on return, so
// no caller holds it while waiting for room in the command channel.
asio::awaitable<std::shared_ptr<CmpAgent>> live_agent(ConnectContext& context) {
  auto link = co_await context.connection_context();
  if (!link->has_value()) co_return nullptr;
  co_return (*link)->cmp_agent();
}

// A request handed over unbound belongs to the login open now: its answer
// writes only to that login's files.
asio::awaitable<void> bind_to_open_login(DbAgent& agent, Request* request) {
  if (request != nullptr && !request->login()) request->bind_login(co_await agent.login());
}

}  // namespace

asio::awaitable<void> EngineContext::send_query(VmspQuery query) {
  auto self = shared_from_this();
  co_await bind_to_open_login(*db_agent_, query.request.get());
  if (auto agent = co_await live_agent(*connect_context_)) {
    co_await agent->send_query(std::move(query));
  } else {
    log_fields(*this, LogLevel::Info, "P-send_query-S", "query_method", {query.topic});
    co_await answer_request(self, std::move(query.request), closed_status(this));
  }
  co_await notify_cmp_send(*this, 2);
}

asio::awaitable<void> EngineContext::send_publish(VmspPublish publish) {
  auto self = shared_from_this();
  co_await bind_to_open_login(*db_agent_, publish.request.get());
  if (auto agent = co_await live_agent(*connect_context_)) {
    co_await agent->send_publish(std::move(publish));
  } else {
    co_await answer_request(self, std::move(publish.request), closed_status(this));
  }
  co_await notify_cmp_send(*this, 1);
}

asio::awaitable<void> EngineContext::send_query_confirm(std::uint16_t message_id) {
  if (auto agent = co_await live_agent(*connect_context_)) {
    co_await agent->send_query_confirm(message_id);
  }
}

asio::awaitable<void> EngineContext::send_publish_ack(std::uint16_t message_id) {
  if (auto agent = co_await live_agent(*connect_context_)) {
    co_await agent->send_publish_ack(message_id);
  }
}

asio::awaitable<void> EngineContext::send_ping() {
  if (auto agent = co_await live_agent(*connect_context_)) co_await agent->send_ping();
}

}  // namespace vlim
