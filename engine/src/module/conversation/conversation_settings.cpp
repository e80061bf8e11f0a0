/*
 * Handles the host's settings for conversations: pin and mute, the daily quiet time, and text
 * drafts. Changes of pin, mute and quiet time need a Connected link; they are checked, handed to
 * the engine as a query, and answered through the callback moved into that query. Pin and mute
 * share prepare_setting, which also supplies the sync time their queries carry. Local pin, mute
 * and draft calls need no link: they check the key, go to the database agent and return its
 * result.
 */
#include "engine/src/module/conversation/conversation_settings.h"

#include <re2/re2.h>

#include <utility>

#include "common/dev_log.h"
#include "common/forever.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::conversation {

namespace {

constexpr std::string_view kSettingsTarget = "vlim::module::conversation";

// The checks of a pin or mute list, in their order: its length, then each
// entry in turn.
Result<void> check_setting_list(const std::vector<ConversationIdentifier>& ids) {
  // The length is tested first, so an empty list cannot pass as one without bad entries.
  if (ids.empty() || ids.size() > kMaxSettingEntries) {
    common::dev_log::error(kSettingsTarget, "invalid 'conv_vec' length: {}", ids.size());
    return std::unexpected(record_error(kSettingsTarget, EngineError::InvalidArgumentCount));
  }
  // Stops at the first entry that fails and returns its error unchanged; a single bad entry
  // refuses the whole list.
  for (const auto& id : ids) {
    if (auto checked =
            param_checker::check_common_params(id.conv_type, id.target_id, id.channel_id);
        !checked) {
      return checked;
    }
  }
  return {};
}

// Tells the status at the moment of the call only. Connecting and Idle count as not connected, so
// a setting is refused during a reconnect rather than kept for later.
boost::asio::awaitable<bool> connected(EngineContext& engine) {
  co_return (co_await engine.get_connection_status()).kind() == ConnectionStatus::Kind::Connected;
}

// What a pin or mute needs before its query: the checks, a live link and
// the sync time to stamp it with.
boost::asio::awaitable<Result<std::int64_t>> prepare_setting(
    EngineContext& engine, const std::vector<ConversationIdentifier>& ids) {
  // Both parameters are references held across waits. That works because the callers await this at
  // once, keep `engine` and `ids` in their own frames and move `ids` only afterwards.
  if (auto checked = check_setting_list(ids); !checked) co_return std::unexpected(checked.error());
  if (!co_await connected(engine)) {
    co_return std::unexpected(record_error(kSettingsTarget, EngineError::ConnectionClosed));
  }
  // A failed read of the sync time is returned as the error, so no query goes out without a stamp.
  co_return co_await engine.user_store().get_conversation_status_sync_time();
}

}  // namespace

boost::asio::awaitable<void> pin_conversations(std::shared_ptr<EngineContext> engine,
                                               std::vector<ConversationIdentifier> ids,
                                               bool is_pinned, bool need_created,
                                               bool need_update_time, SettingCallback done) {
  // One Result covers a bad list, a missing link and an unreadable sync time, so the single branch
  // below reports all three.
  const auto sync_time = co_await prepare_setting(*engine, ids);
  if (!sync_time) {
    done(std::unexpected(sync_time.error()));
    co_return;
  }
  // `ids` and `done` are given away here. The error branch above has returned by then, so `done`
  // is used on one path only.
  co_await engine->send_query(engine->request_builder.build_pin_conversations(
      std::move(ids), is_pinned, need_created, need_update_time, *sync_time, std::move(done)));
}

boost::asio::awaitable<void> mute_conversations(std::shared_ptr<EngineContext> engine,
                                                std::vector<ConversationIdentifier> ids,
                                                PushNotificationMuteLevel level,
                                                SettingCallback done) {
  // Goes through the same steps as a pin, so both give the same error for the same list and link
  // state.
  const auto sync_time = co_await prepare_setting(*engine, ids);
  if (!sync_time) {
    done(std::unexpected(sync_time.error()));
    co_return;
  }
  co_await engine->send_query(engine->request_builder.build_mute_conversations(
      std::move(ids), level, *sync_time, std::move(done)));
}

boost::asio::awaitable<Result<bool>> get_local_conversation_pin_status(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id) {
  // Only the key is checked, not the link, so the stored state can be read while offline.
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await engine->db_agent().for_host_call().get_conversation_pin_status(
      conv_type, std::move(target_id), std::move(channel_id));
}

boost::asio::awaitable<Result<PushNotificationMuteLevel>> get_local_conversation_mute_level(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id) {
  // The error is wrapped anew because the checker's Result carries no value, while this one
  // carries a mute level.
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await engine->db_agent().for_host_call().get_conversation_mute_level(
      conv_type, std::move(target_id), std::move(channel_id));
}

// Accepts hours 0 to 23 and minutes and seconds 0 to 59, each with one or two digits: "7:5:09" and
// "23:59:59" pass, "24:00:00" and "07:30" do not.
bool is_quiet_start_time(std::string_view start_time) {
  // The static reference is set on the first call and used by all later ones, so the pattern is
  // compiled once. RE2 allows concurrent matching on one const object.
  static const re2::RE2& pattern =
      common::forever<re2::RE2>("^([01]?[0-9]|2[0-3]):([0-5]?[0-9]):([0-5]?[0-9])$");
  return re2::RE2::FullMatch(start_time, pattern);
}

boost::asio::awaitable<void> set_no_disturbing(std::shared_ptr<EngineContext> engine,
                                               std::string start_time, std::uint32_t minutes,
                                               PushNotificationMuteLevel level, DoneCallback done) {
  // The text is passed on as the host wrote it: "7:5:9" is accepted and not padded to two digits.
  if (!is_quiet_start_time(start_time)) {
    common::dev_log::error(kSettingsTarget, "invalid 'start_time': {}", start_time);
    done(std::unexpected(record_error(kSettingsTarget, EngineError::InvalidArgumentTimestamp)));
    co_return;
  }
  // `minutes` is unsigned, so the lower bound refuses just 0; the upper bound itself is still
  // allowed.
  if (minutes < 1 || minutes > kMaxQuietMinutes) {
    common::dev_log::error(kSettingsTarget, "invalid 'duration_min': {}", minutes);
    done(std::unexpected(record_error(kSettingsTarget, EngineError::InvalidArgumentSpanMinutes)));
    co_return;
  }
  // Comes after both argument checks, so a wrong time or length is reported even without a link.
  if (!co_await connected(*engine)) {
    done(std::unexpected(record_error(kSettingsTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  co_await engine->send_query(engine->request_builder.build_set_no_disturbing(
      start_time, minutes, level.value(), std::move(done)));
}

// There is nothing to check but the link; the callback gets ConnectionClosed at once or moves into
// the query.
boost::asio::awaitable<void> unset_no_disturbing(std::shared_ptr<EngineContext> engine,
                                                 DoneCallback done) {
  if (!co_await connected(*engine)) {
    done(std::unexpected(record_error(kSettingsTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  co_await engine->send_query(engine->request_builder.build_unset_no_disturbing(std::move(done)));
}

boost::asio::awaitable<void> get_no_disturbing(std::shared_ptr<EngineContext> engine,
                                               QuietHoursCallback done) {
  if (!co_await connected(*engine)) {
    done(std::unexpected(record_error(kSettingsTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  co_await engine->send_query(engine->request_builder.build_get_no_disturbing(std::move(done)));
}

boost::asio::awaitable<Result<void>> save_text_message_draft(std::shared_ptr<EngineContext> engine,
                                                             ConversationType conv_type,
                                                             std::string target_id,
                                                             std::string channel_id,
                                                             std::string draft) {
  // Only the key is checked. The draft text goes to the store as given, also when it is empty.
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return checked;
  }
  // Taken before the database wait, so the time handed over is that of the host's call, not that
  // of the write.
  const std::int64_t now = engine->env().current_timestamp();
  co_return co_await engine->db_agent().for_host_call().save_text_message_draft(
      conv_type, std::move(target_id), std::move(channel_id), std::move(draft), now);
}

boost::asio::awaitable<Result<std::string>> get_text_message_draft(
    std::shared_ptr<EngineContext> engine, ConversationType conv_type, std::string target_id,
    std::string channel_id) {
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return std::unexpected(checked.error());
  }
  co_return co_await engine->db_agent().for_host_call().get_text_draft(
      conv_type, std::move(target_id), std::move(channel_id));
}

}  // namespace vlim::conversation
