// The engine handle's conversation settings: pin and mute with their stored
// values, the quiet hours and the drafts. The draft text is never logged.
#include <utility>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/quiet_hours.h"
#include "engine/src/engine_sync/api_result.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/module/conversation/conversation_settings.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

using Engine = std::shared_ptr<EngineContext>;
using Ids = std::vector<ConversationIdentifier>;
// T is the value on success; SettingReply<void> carries only success or an error. The jobs below
// take it by value because they hand it on or call it as their last step.
template <class T>
using SettingReply = PoolCallback<Result<T>>;

// Keeps the three parts that name a conversation together, so a job takes one parameter. The jobs
// move both strings out when they call the module, after which only conv_type is still usable.
struct SettingKey {
  ConversationType conv_type;
  std::string target_id;
  std::string channel_id;
};

// Shared by the pin status, mute level and two draft jobs. It only reads the key, but has to be
// called before the module call that moves the key's strings away.
void write_setting_key(const ApiCall& call, const SettingKey& key) {
  call.call("conv_type|target_id|channel_id",
            {key.conv_type.to_string(), key.target_id, key.channel_id});
}

// A free coroutine with its parameters by value: they live in the coroutine frame, so they last
// across the co_await even when the lambda that started it is gone. Turning them into references
// would lose that.
asio::awaitable<void> pin_job(Engine engine, Ids ids, bool is_pinned, bool need_created,
                              bool need_update_time, SettingReply<Ids> reply) {
  ApiCall call(engine, "pin_conversations");
  // ids.size() has to be read before the ids are moved below: three conversations are recorded as
  // 3.
  call.call("conv_vec_count|is_pinned|need_created|need_update_time",
            {ids.size(), is_pinned, need_created, need_update_time});
  // No result record or reply follows here, because both the call and the reply move into the
  // handler that EngineAsync::pin_conversations builds. After this statement neither may be used.
  co_await conversation::pin_conversations(
      engine, std::move(ids), is_pinned, need_created, need_update_time,
      EngineAsync::pin_conversations(std::move(call), std::move(reply)));
}

// Follows pin_job: the handler takes over the call and the reply, and the level is recorded as its
// number.
asio::awaitable<void> mute_job(Engine engine, Ids ids, PushNotificationMuteLevel level,
                               SettingReply<Ids> reply) {
  ApiCall call(engine, "mute_conversations");
  call.call("conv_vec_count|level", {ids.size(), level.to_i32()});
  co_await conversation::mute_conversations(
      engine, std::move(ids), level,
      EngineAsync::mute_conversations(std::move(call), std::move(reply)));
}

// Unlike the pin and mute jobs, this one gets its answer from the co_await, so it writes the
// result record and replies itself.
asio::awaitable<void> pin_status_job(Engine engine, SettingKey key, SettingReply<bool> reply) {
  ApiCall call(engine, "get_local_conversation_pin_status");
  write_setting_key(call, key);
  auto pinned = co_await conversation::get_local_conversation_pin_status(
      engine, key.conv_type, std::move(key.target_id), std::move(key.channel_id));
  // Has to come before the reply, which takes the value by move.
  call.result("result", {result_text(pinned)});
  reply(std::move(pinned));
}

asio::awaitable<void> mute_level_job(Engine engine, SettingKey key,
                                     SettingReply<PushNotificationMuteLevel> reply) {
  ApiCall call(engine, "get_local_conversation_mute_level");
  write_setting_key(call, key);
  auto level = co_await conversation::get_local_conversation_mute_level(
      engine, key.conv_type, std::move(key.target_id), std::move(key.channel_id));
  call.result("result", {result_text(level)});
  reply(std::move(level));
}

// Runs for a direct unset_no_disturbing and also for set_quiet_job at level 0, so a change here
// affects both.
asio::awaitable<void> unset_job(Engine engine, SettingReply<void> reply) {
  ApiCall call(engine, "unset_no_disturbing");
  call.call("info", {""});
  co_await conversation::unset_no_disturbing(
      engine, EngineAsync::unset_no_disturbing(std::move(call), std::move(reply)));
}

// Chooses between setting and removing before any ApiCall exists, so one request does not leave
// call records under two names. With minutes 480 and level 0, unset_job runs and both start_time
// and minutes are ignored; with the same minutes and a nonzero level, all three values reach the
// module.
asio::awaitable<void> set_quiet_job(Engine engine, std::string start_time, std::uint32_t minutes,
                                    PushNotificationMuteLevel level, SettingReply<void> reply) {
  // Level 0 is the removal, under the removal's own records.
  if (level.to_i32() == 0) {
    co_await unset_job(std::move(engine), std::move(reply));
    // Needed because engine and reply have just been moved away; going on would use them empty.
    co_return;
  }
  ApiCall call(engine, "set_no_disturbing");
  call.call("start_time|duration_min|level", {start_time, minutes, level.to_i32()});
  // start_time was copied or read for the record above and is given up only here, so the record
  // has to stay first.
  co_await conversation::set_no_disturbing(
      engine, std::move(start_time), minutes, level,
      EngineAsync::set_no_disturbing(std::move(call), std::move(reply)));
}

// Success can still carry an empty optional, which is a different outcome from an error; the
// handler receives the reply typed for both.
asio::awaitable<void> get_quiet_job(Engine engine, SettingReply<std::optional<QuietHours>> reply) {
  ApiCall call(engine, "get_no_disturbing");
  call.call("info", {""});
  co_await conversation::get_no_disturbing(
      engine, EngineAsync::get_no_disturbing(std::move(call), std::move(reply)));
}

// The draft goes to the module alone: the call record is built from the key, and the result is a
// Result<void> with no text in it.
asio::awaitable<void> save_draft_job(Engine engine, SettingKey key, std::string draft,
                                     SettingReply<void> reply) {
  ApiCall call(engine, "save_text_message_draft");
  write_setting_key(call, key);
  auto saved = co_await conversation::save_text_message_draft(
      engine, key.conv_type, std::move(key.target_id), std::move(key.channel_id), std::move(draft));
  call.result("result", {result_text(saved)});
  reply(std::move(saved));
}

// The stored text travels in the Result and is moved into the reply at the end, after the result
// record has been made from it.
asio::awaitable<void> get_draft_job(Engine engine, SettingKey key,
                                    SettingReply<std::string> reply) {
  ApiCall call(engine, "get_text_message_draft");
  write_setting_key(call, key);
  auto draft = co_await conversation::get_text_message_draft(
      engine, key.conv_type, std::move(key.target_id), std::move(key.channel_id));
  call.result("result", {result_text(draft)});
  reply(std::move(draft));
}

}  // namespace

// The posted lambda is not a coroutine: it calls pin_job and returns its awaitable. The captures
// are moved into that coroutine's own parameters at the call, so the work does not depend on the
// lambda afterwards. The other methods below are built the same way.
void EngineSync::pin_conversations(std::vector<ConversationIdentifier> ids, bool is_pinned,
                                   bool need_created, bool need_update_time,
                                   IdsCallback callback) const {
  post([engine = context(), ids = std::move(ids), is_pinned, need_created, need_update_time,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return pin_job(std::move(engine), std::move(ids), is_pinned, need_created, need_update_time,
                   std::move(reply));
  });
}

void EngineSync::mute_conversations(std::vector<ConversationIdentifier> ids,
                                    PushNotificationMuteLevel level, IdsCallback callback) const {
  post([engine = context(), ids = std::move(ids), level,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return mute_job(std::move(engine), std::move(ids), level, std::move(reply));
  });
}

void EngineSync::get_local_conversation_pin_status(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    UniqueFunction<void(Result<bool>)> callback) const {
  // The key is filled by position, in the order type, target, channel. The last two are both
  // strings, so the compiler would not notice a swap.
  post([engine = context(),
        key = SettingKey{conv_type, std::move(target_id), std::move(channel_id)},
        reply = cb_pool_once(std::move(callback))]() mutable {
    return pin_status_job(std::move(engine), std::move(key), std::move(reply));
  });
}

void EngineSync::get_local_conversation_mute_level(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    UniqueFunction<void(Result<PushNotificationMuteLevel>)> callback) const {
  post([engine = context(),
        key = SettingKey{conv_type, std::move(target_id), std::move(channel_id)},
        reply = cb_pool_once(std::move(callback))]() mutable {
    return mute_level_job(std::move(engine), std::move(key), std::move(reply));
  });
}

// Level 0 is not handled here but in set_quiet_job, so a removal asked for this way is queued like
// any other setting.
void EngineSync::set_no_disturbing(std::string start_time, std::uint32_t minutes,
                                   PushNotificationMuteLevel level, DoneCallback callback) const {
  post([engine = context(), start_time = std::move(start_time), minutes, level,
        reply = cb_pool_once(std::move(callback))]() mutable {
    return set_quiet_job(std::move(engine), std::move(start_time), minutes, level,
                         std::move(reply));
  });
}

void EngineSync::unset_no_disturbing(DoneCallback callback) const {
  post([engine = context(), reply = cb_pool_once(std::move(callback))]() mutable {
    return unset_job(std::move(engine), std::move(reply));
  });
}

// The callback has two things to test: first the Result for an error, then the optional, which may
// be empty on success.
void EngineSync::get_no_disturbing(
    UniqueFunction<void(Result<std::optional<QuietHours>>)> callback) const {
  post([engine = context(), reply = cb_pool_once(std::move(callback))]() mutable {
    return get_quiet_job(std::move(engine), std::move(reply));
  });
}

// An empty draft is not treated specially here; it is queued and handed to the module like any
// other text.
void EngineSync::save_text_message_draft(ConversationType conv_type, std::string target_id,
                                         std::string channel_id, std::string draft,
                                         DoneCallback callback) const {
  post([engine = context(),
        key = SettingKey{conv_type, std::move(target_id), std::move(channel_id)},
        draft = std::move(draft), reply = cb_pool_once(std::move(callback))]() mutable {
    return save_draft_job(std::move(engine), std::move(key), std::move(draft), std::move(reply));
  });
}

// Looks the draft up by the same three-part key that save_text_message_draft uses, so the type,
// target and channel have to match those given when saving.
void EngineSync::get_text_message_draft(ConversationType conv_type, std::string target_id,
                                        std::string channel_id,
                                        UniqueFunction<void(Result<std::string>)> callback) const {
  post([engine = context(),
        key = SettingKey{conv_type, std::move(target_id), std::move(channel_id)},
        reply = cb_pool_once(std::move(callback))]() mutable {
    return get_draft_job(std::move(engine), std::move(key), std::move(reply));
  });
}

}  // namespace vlim
