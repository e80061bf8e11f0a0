/*
 * Sends one push switch to the server and reads one back from the local database. set_push_setting
 * checks link status, navigation data, the navigation's user_setting switch and the stored
 * settings version, in that order, and the first that fails ends the call through done. Once all
 * pass, done moves into the query and is no longer called from here. get_push_setting asks the
 * database agent alone, so it needs neither a link nor navigation data.
 */
#include "engine/src/module/user_setting/user_setting.h"

#include <optional>
#include <string>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/protobuf/media_bodies.h"

namespace vlim::user_setting {

namespace {

constexpr std::string_view kUserSettingTarget = "vlim::module::user_setting";

// Stored settings carry no target and this category.
constexpr std::int32_t kSettingCategory = 1;

}  // namespace

boost::asio::awaitable<void> set_push_setting(EngineContext& engine, PushSettingKind kind, bool on,
                                              SetPushSettingRequest::Callback done) {
  if ((co_await engine.get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    done(std::unexpected(record_error(kUserSettingTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  const auto navi = co_await engine.env().get_navi_data();
  if (!navi) {
    done(std::unexpected(record_error(kUserSettingTarget, EngineError::NaviReqFailed)));
    co_return;
  }
  // A switch the navigation answer did not carry counts as off.
  if (!navi->user_setting.value_or(false)) {
    done(std::unexpected(record_error(kUserSettingTarget, EngineError::UserSettingUnavailable)));
    co_return;
  }
  // The database agent records its own failures.
  const auto version = co_await engine.db_agent().for_host_call().get_user_setting_version();
  // Two levels: the outer result fails when the version cannot be read, while an empty inner value
  // means none is stored and is sent as 0.
  if (!version) {
    done(std::unexpected(version.error()));
    co_return;
  }
  co_await engine.send_query(
      engine.request_builder.build_push_setting(kind, on, version->value_or(0), std::move(done)));
}

boost::asio::awaitable<Result<bool>> get_push_setting(EngineContext& engine, PushSettingKind kind) {
  auto stored = co_await engine.db_agent().for_host_call().get_user_setting(
      "", kSettingCategory, std::string(push_setting_key(kind)));
  if (!stored) co_return std::unexpected(stored.error());
  // Comparing the optionals makes an absent setting unequal to "1", so it reads as false and not
  // as an error.
  co_return *stored == std::optional<std::string>("1");
}

}  // namespace vlim::user_setting
