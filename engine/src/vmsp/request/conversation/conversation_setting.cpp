#include "engine/src/vmsp/request/conversation/conversation_setting.h"

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"
#include "engine/src/vmsp/request/conversation/conversation_refs.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

using Callback = ConversationSettingRequest::Callback;

// The callback of a change that waits for a newer sync time. Whoever takes
// it first owns it: the re-send (which hands it to the next request), the
// wait's end, the logout, or the guard's release when the waiting list is
// dropped. The logout ends the change as it ends the login's sends not yet
// handed to the link (`send`), with ConnectionClosed; the wait's end and a
// dropped list with SettingSyncFailed, unless the logout has ended it.
class ResendGuard {
 public:
  ResendGuard(Callback callback, std::shared_ptr<UserLogin::Send> send)
      : callback_(std::move(callback)), send_(std::move(send)) {}
  ResendGuard(const ResendGuard&) = delete;
  ResendGuard& operator=(const ResendGuard&) = delete;
  ~ResendGuard() { fail(); }

  [[nodiscard]] Callback take() {
    std::lock_guard lock(mutex_);
    return std::exchange(callback_, Callback{});
  }

  void fail() {
    const bool ended = send_ && send_->ended();
    fail(ended ? EngineError::ConnectionClosed : EngineError::SettingSyncFailed);
  }
  void fail(EngineError error) {
    if (auto callback = take()) callback(std::unexpected(error));
  }

 private:
  std::mutex mutex_;
  Callback callback_;
  const std::shared_ptr<UserLogin::Send> send_;
};

// The query, asked in `login` as the change it follows was.
asio::awaitable<void> hand_over(std::shared_ptr<EngineContext> engine,
                                std::shared_ptr<UserLogin> login, VmspQuery query) {
  query.request->bind_login(std::move(login));
  co_await engine->send_query(std::move(query));
}

asio::awaitable<void> end_wait(std::weak_ptr<ResendGuard> guard, Millis wait) {
  co_await sleep(wait);
  if (auto waiting = guard.lock()) waiting->fail();
}

}  // namespace

ConversationSettingRequest::ConversationSettingRequest(std::vector<ConversationIdentifier> ids,
                                                       std::int64_t sync_time,
                                                       std::vector<std::uint8_t> body,
                                                       Callback callback)
    : ids_(std::move(ids)),
      sync_time_(sync_time),
      body_(std::move(body)),
      callback_(std::move(callback)) {}

void ConversationSettingRequest::record_answer(EngineContext&, EngineError, std::int64_t) const {}

asio::awaitable<void> ConversationSettingRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (engine) record_answer(*engine, status, time);
  if (status == EngineError::SettingSyncFailed && engine) {
    co_await defer(std::move(engine));
    co_return;
  }
  auto callback = std::move(callback_);
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  std::optional<pb::PbPullConversationStatusResponse> answer;
  if (body) {
    if (auto decoded =
            pb_decode<pb::PbPullConversationStatusResponse>(std::span<const std::uint8_t>(*body))) {
      answer = std::move(*decoded);
    }
  }
  if (!answer) {
    callback(std::unexpected(EngineError::JsonParserFailed));
    co_return;
  }
  // The change first, then the sync time that covers it: a sync time stored
  // past a change the store does not hold would keep the next status pull
  // from bringing it. A change that cannot be stored gives its error and
  // leaves the sync time where it was.
  auto applied = co_await apply(*engine, time);
  if (!applied) {
    callback(std::move(applied));
    co_return;
  }
  // A failed write is logged by the store. The change is in effect on the
  // server and stored here: the next status pull brings it again.
  (void)co_await engine->user_store().of(login()).set_conversation_status_sync_time(
      answer->sync_time());
  callback(std::move(applied));
}

asio::awaitable<void> ConversationSettingRequest::defer(std::shared_ptr<EngineContext> engine) {
  // Counted among the login's sends not handed to the link, which the
  // logout ends first of all, before the connection leaves Connected and
  // the waiting list is dropped: the logout's change hears 30001.
  std::shared_ptr<UserLogin::Send> send;
  if (login()) send = login()->start_send();
  auto guard = std::make_shared<ResendGuard>(std::move(callback_), send);
  if (send && !send->on_end([weak = std::weak_ptr<ResendGuard>(guard)] {
        if (auto waiting = weak.lock()) waiting->fail(EngineError::ConnectionClosed);
      })) {
    guard->fail(EngineError::ConnectionClosed);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The waiting list lives in the engine: a strong hold would keep it alive.
  std::weak_ptr<EngineContext> weak = engine;
  // Runs under the user store's locks: it only builds and starts.
  UserStore::SyncTimeCallback resend = [guard, weak, executor, login = login(),
                                        rebuild = rebuild()](std::int64_t sync_time) mutable {
    auto live = weak.lock();
    if (!live) return;
    auto callback = guard->take();
    if (!callback) return;
    spawn(executor,
          hand_over(live, login, rebuild(live->request_builder, sync_time, std::move(callback))),
          "conversation setting resend");
  };
  auto waiting = co_await engine->user_store().of(login()).register_conv_status_sync_cb(
      std::move(resend), sync_time_);
  if (!waiting || !*waiting) co_return;
  // The server holds a newer sync time than this user's: fetch it, which
  // releases the change, or give up after the wait.
  spawn(executor, end_wait(guard, engine->timeouts.setting_resync_wait),
        "conversation setting wait");
  spawn(executor,
        hand_over(engine, login(),
                  engine->request_builder.build_pull_conversation_status(sync_time_)),
        "conversation status pull");
}

PinConversationsRequest::PinConversationsRequest(std::vector<ConversationIdentifier> ids,
                                                 bool is_pinned, bool need_created,
                                                 bool need_update_time, std::int64_t sync_time,
                                                 Callback callback)
    : ConversationSettingRequest(
          ids, sync_time,
          // Every required field is set: the encoding cannot fail.
          pb_encode(make_pin_conversations_body(sync_time, conversation_refs(ids), is_pinned))
              .value_or(PbBytes{}),
          std::move(callback)),
      is_pinned_(is_pinned),
      need_created_(need_created),
      need_update_time_(need_update_time) {}

void PinConversationsRequest::record_answer(EngineContext& engine, EngineError status,
                                            std::int64_t time) const {
  if (!engine.logger) return;
  engine.logger->debug(
      "P-ping_conv_result-S",
      logging::Logger::create_log_content(
          "code|timestamp|is_pinned|need_created|need_update_time",
          {std::string(status.name()), time, is_pinned_, need_created_, need_update_time_}),
      0, logging::log_location());
}

ConversationSettingRequest::Rebuild PinConversationsRequest::rebuild() const {
  return [ids = ids_, is_pinned = is_pinned_, need_created = need_created_,
          need_update_time = need_update_time_](const RequestBuilder& builder,
                                                std::int64_t sync_time, Callback callback) {
    return builder.build_pin_conversations(ids, is_pinned, need_created, need_update_time,
                                           sync_time, std::move(callback));
  };
}

asio::awaitable<Result<std::vector<ConversationIdentifier>>> PinConversationsRequest::apply(
    EngineContext& engine, std::int64_t time) {
  // What the body asked for: an empty list pins nothing.
  const bool pinned = is_pinned_ && !ids_.empty();
  co_return co_await engine.db_agent().of(login()).pin_conversations(
      ids_, time, pinned, need_update_time_, need_created_);
}

MuteConversationsRequest::MuteConversationsRequest(std::vector<ConversationIdentifier> ids,
                                                   PushNotificationMuteLevel level,
                                                   std::int64_t sync_time, Callback callback)
    : ConversationSettingRequest(
          ids, sync_time,
          pb_encode(make_mute_conversations_body(sync_time, conversation_refs(ids), level.to_i32()))
              .value_or(PbBytes{}),
          std::move(callback)),
      level_(level) {}

ConversationSettingRequest::Rebuild MuteConversationsRequest::rebuild() const {
  return [ids = ids_, level = level_](const RequestBuilder& builder, std::int64_t sync_time,
                                      Callback callback) {
    return builder.build_mute_conversations(ids, level, sync_time, std::move(callback));
  };
}

asio::awaitable<Result<std::vector<ConversationIdentifier>>> MuteConversationsRequest::apply(
    EngineContext& engine, std::int64_t) {
  co_return co_await engine.db_agent().of(login()).mute_conversations(ids_, level_);
}

}  // namespace vlim
