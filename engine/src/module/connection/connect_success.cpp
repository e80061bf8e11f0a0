#include "engine/src/module/connection/connect_success.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/conversation/pull_user_settings.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/resend_store.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/message_def.h"
#include "engine/src/vmsp/message/resend_message_context.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"
#include "engine/src/vmsp/request/user_setting/offline_duration.h"

namespace vlim {
namespace {

// A stored time, or 0 when it cannot be read (the store wrote its record).
std::int64_t or_zero(const Result<std::int64_t>& value) {
  return value.value_or(0);
}

// Starts the resend of the stored failed command messages beside the pulls.
asio::awaitable<void> start_resend(std::shared_ptr<EngineContext> engine) {
  // The sends are bound to the login open when each is asked for, as the
  // host's own.
  // A closed store answers KvStoreNotOpened with its record; the resend is
  // handed that error instead of a list.
  auto keys = co_await engine->resend_store().keys();
  auto send = engine->message_send();
  if (!send) {
    common::dev_log::warn(kConnectSuccessLogTarget,
                          "no message send installed: failed command messages wait");
    co_return;
  }
  ResendMessageContext::Send resend = [engine, send = std::move(send)](MessageBox message) {
    return send(engine, std::move(message));
  };
  co_await ResendMessageContext::send_all_failed_message(engine, std::move(keys),
                                                         std::move(resend));
}

// The query, bound to `login`, handed to the link.
asio::awaitable<void> send_bound(EngineContext& engine, const std::shared_ptr<UserLogin>& login,
                                 VmspQuery query) {
  query.request->bind_login(login);
  co_await engine.send_query(std::move(query));
}

asio::awaitable<void> pull_conversation_status(EngineContext& engine,
                                               const std::shared_ptr<UserLogin>& login) {
  const std::int64_t sync_time =
      or_zero(co_await engine.user_store().of(login).get_conversation_status_sync_time());
  co_await send_bound(engine, login,
                      engine.request_builder.build_pull_conversation_status(sync_time));
}

// The offline-message pull, after the pull is marked unfinished.
asio::awaitable<void> start_offline_pull(std::shared_ptr<EngineContext> engine,
                                         std::shared_ptr<UserLogin> login) {
  login->pull().offline_finished = false;
  co_await pull_offline_message(std::move(engine), std::move(login));
}

// The public-service accounts changed since the newest one stored (all of
// them when none is stored or the database cannot say).
asio::awaitable<void> sync_public_service(EngineContext& engine,
                                          const std::shared_ptr<UserLogin>& login) {
  std::optional<LatestPublicService> latest;
  const auto account = co_await engine.db_agent().of(login).get_latest_public_service(
      {static_cast<std::int32_t>(ConversationType::Kind::AppPublicService)});
  if (account && *account) {
    latest = LatestPublicService{(*account)->target_id, (*account)->update_time.value_or(0)};
  }
  co_await send_bound(engine, login, engine.request_builder.build_pull_public_service(latest));
}

// Days the server keeps offline messages ("OffMsgDur"); 0 when the setting
// is missing, unreadable or the database is not open (which writes its
// record).
asio::awaitable<std::int32_t> offline_message_days(EngineContext& engine,
                                                   const std::shared_ptr<UserLogin>& login) {
  const auto text = co_await engine.db_agent().of(login).get_user_setting("", 1, "OffMsgDur");
  if (!text || !*text) co_return 0;
  co_return offline_duration_days(**text);
}

// Away longer than the server keeps offline messages, or no limit known:
// the conversation list replaces the offline pull (its answer goes on).
asio::awaitable<void> pull_remote_conversations(EngineContext& engine,
                                                const std::shared_ptr<UserLogin>& login) {
  const std::int64_t version =
      or_zero(co_await engine.user_store().of(login).get_conversation_status_sync_time());
  constexpr auto kPrivate = static_cast<std::int32_t>(ConversationType::Kind::Private);
  co_await send_bound(engine, login,
                      engine.request_builder.build_pull_remote_conversation(
                          kPrivate, kPrivate, version, version > 0 ? 1 : 0));
}

asio::awaitable<void> sync_remote_conversation_and_settings(std::shared_ptr<EngineContext> engine,
                                                            std::shared_ptr<UserLogin> login,
                                                            const NaviData& navi) {
  const bool user_setting = navi.user_setting.value_or(false);
  if (navi.repair_history_msg.value_or(0) >= 1 && user_setting) {
    const std::int32_t days = co_await offline_message_days(*engine, login);
    if (days >= 1) {
      const std::int64_t last_pong =
          or_zero(co_await engine->user_store().of(login).get_connection_last_pong_time());
      engine->env().set_offline_expired(
          is_offline_duration_exceeded(days, engine->env().connect_time(), last_pong));
    }
    if (engine->env().offline_expired() || days == 0) {
      co_await pull_remote_conversations(*engine, login);
      co_return;
    }
    co_await conversation::pull_user_settings(engine, false, login);
    co_await start_offline_pull(std::move(engine), std::move(login));
    co_return;
  }
  if (user_setting) co_await conversation::pull_user_settings(engine, false, login);
  co_await start_offline_pull(std::move(engine), std::move(login));
}

asio::awaitable<void> pull_call_messages(EngineContext& engine,
                                         const std::shared_ptr<UserLogin>& login) {
  co_await send_bound(engine, login,
                      engine.request_builder.build_rtc_pull_message(
                          0, engine.engine_config().sdk_version));
}

}  // namespace

asio::awaitable<void> send_default_request_on_connect_success(
    std::shared_ptr<EngineContext> engine) {
  // The connect's login: what follows is asked in it, whatever login is open
  // when each request goes out or its answer comes.
  auto login = co_await engine->db_agent().login();
  if (!login) co_return;
  co_await start_resend(engine);
  co_await pull_conversation_status(*engine, login);
  const auto navi = co_await engine->env().get_navi_data();
  if (navi) {
    if (navi->open_mp.value_or(false)) co_await sync_public_service(*engine, login);
    co_await sync_remote_conversation_and_settings(engine, login, *navi);
  }
  if (engine->engine_config().enable_group_call) co_await pull_call_messages(*engine, login);
}

asio::awaitable<void> pull_offline_message(std::shared_ptr<EngineContext> engine,
                                           std::shared_ptr<UserLogin> login) {
  if (!login) login = co_await engine->db_agent().login();
  UserStore::Of store = engine->user_store().of(login);
  const std::int64_t send_time = or_zero(co_await store.get_pull_message_send_time());
  const std::int64_t recv_time = or_zero(co_await store.get_pull_message_recv_time());
  const std::int64_t broadcast_time = or_zero(co_await store.get_pull_message_broadcast_time());
  co_await engine->send_query(
      engine->request_builder.build_pull_message(send_time, recv_time, broadcast_time, login));
}

}  // namespace vlim
