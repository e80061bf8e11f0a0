#include "engine/src/vmsp/request/user_setting/pull_settings.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/conversation_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/user_setting/offline_duration.h"

namespace vlim {

namespace {

constexpr std::string_view kOffMsgDurKey = "OffMsgDur";

// A stored time for a request that goes out anyway: 0 when unreadable (the
// store has written its record).
std::int64_t or_zero(const Result<std::int64_t>& time) {
  return time.value_or(0);
}

}  // namespace

PullSettingsRequest::PullSettingsRequest(std::int64_t sync_time, bool update_offline_state)
    // Both required fields are set: the encoding cannot fail.
    : body_(pb_encode(make_pull_user_settings_body(sync_time)).value_or(PbBytes{})),
      update_offline_state_(update_offline_state) {}

boost::asio::awaitable<void> PullSettingsRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  if (!engine) co_return;
  // The settings are the login's that asked: once it has ended, nothing of
  // the answer is written and nothing follows from it.
  if (of_ended_login()) co_return;
  if (status != EngineError::Success) {
    co_await update_offline_duration_state(std::string(), std::move(engine));
    co_return;
  }
  if (!body) co_return;
  // Absent fields of the answer count as 0 or empty.
  auto answer = pb_decode_lenient<pb::PbUserSettingResponse>(std::span<const std::uint8_t>(*body));
  if (!answer) co_return;

  UserSettingsPlan plan = plan_user_settings(*answer);
  std::vector<UserSettingChange> changes;
  changes.reserve(plan.steps.size());
  for (auto& step : plan.steps) {
    changes.push_back(UserSettingChange{
        .item = TableUserSetting{std::move(step.target_id), step.conv_type, std::move(step.key),
                                 std::move(step.value), step.version,
                                 static_cast<std::int16_t>(step.status)},
        .remove = step.op == UserSettingOp::Delete});
  }
  // The items, in ascending version and all or none, then the version that
  // covers them: the next pull asks from that version, so one stored past
  // items the store does not hold would lose them for good. Items that
  // cannot be stored leave it where it was (the next pull brings them
  // again); the offline state then follows the stored settings, as after a
  // refusal. A failure is logged by the agent.
  DbOps::Statement<void> apply = [changes = std::move(changes)](const DbSqlite& db) mutable {
    return db.apply_user_settings(std::move(changes));
  };
  if (auto applied = co_await engine->db_agent().of(login()).run<void>(std::move(apply));
      !applied) {
    if (applied.error() == EngineError::ConnectionClosed) co_return;
    co_await update_offline_duration_state(std::string(), std::move(engine));
    co_return;
  }
  // Also without items; a closed or failing user.kv is logged by the store.
  if (auto stored =
          co_await engine->user_store().of(login()).set_user_setting_sync_time(plan.version);
      !stored && stored.error() == EngineError::ConnectionClosed) {
    co_return;
  }
  co_await update_offline_duration_state(plan.offline_message_duration.value_or(std::string()),
                                         std::move(engine));
}

boost::asio::awaitable<void> PullSettingsRequest::update_offline_duration_state(
    std::string offline_duration, std::shared_ptr<EngineContext> engine) const {
  if (!update_offline_state_) co_return;
  const auto navi = co_await engine->env().get_navi_data();
  if (navi && navi->repair_history_msg.value_or(0) > 0) {
    UserStore::Of store = engine->user_store().of(login());
    const std::int64_t send = or_zero(co_await store.get_pull_message_send_time());
    const std::int64_t recv = or_zero(co_await store.get_pull_message_recv_time());
    const std::int64_t broadcast = or_zero(co_await store.get_pull_message_broadcast_time());
    VmspQuery pull = engine->request_builder.build_pull_message(send, recv, broadcast, login());
    co_await engine->send_query(std::move(pull));
  }
  co_await update_offline_message_duration_state(std::move(engine), std::move(offline_duration),
                                                 login());
}

boost::asio::awaitable<void> update_offline_message_duration_state(
    std::shared_ptr<EngineContext> engine, std::string offline_duration,
    std::shared_ptr<UserLogin> login) {
  if (offline_duration.empty()) {
    auto stored =
        co_await engine->db_agent().of(login).get_user_setting("", 1, std::string(kOffMsgDurKey));
    if (!stored || !*stored) co_return;
    offline_duration = std::move(**stored);
  }
  if (offline_duration.empty()) co_return;
  const std::int32_t days = offline_duration_days(offline_duration);
  const std::int64_t last_pong =
      or_zero(co_await engine->user_store().of(login).get_connection_last_pong_time());
  if (login && login->has_ended()) co_return;
  engine->env().set_offline_expired(
      is_offline_duration_exceeded(days, engine->env().connect_time(), last_pong));
}

}  // namespace vlim
