#include "engine/src/cmp/publish_handler.h"

#include <utility>

#include <fmt/format.h>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/cmp_tables.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_context/engine_log.h"
#include "engine/src/module/conversation/pull_user_settings.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/user_store.h"
#include "engine/src/vmsp/package/publish_ack.h"
#include "engine/src/vmsp/protobuf/call_bodies.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/message/pull_message.h"

namespace vlim::publish_handler {

namespace asio = boost::asio;

namespace {

// A push carries its body after the message id; nothing there is no body.
bool has_body(const VmspPublish& publish) { return publish.body && !publish.body->empty(); }

// The notice bodies: every field may be absent and then reads as 0 or empty;
// only bytes that are no protobuf at all are refused.
template <class M>
std::optional<M> decode_notice(const VmspPublish& publish) {
  if (!has_body(publish)) return std::nullopt;
  auto decoded = pb_decode_lenient<M>(*publish.body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// New messages wait on the server: type 1 for the user's conversations,
// any other type for a chat room.
asio::awaitable<void> handle_s_ntf(std::shared_ptr<EngineContext> engine,
                                   const VmspPublish& publish,
                                   const std::shared_ptr<UserLogin>& login) {
  const auto notice = decode_notice<pb::PbRequestNotifyPullMessage>(publish);
  if (!notice) co_return;
  publish_handler_log(*engine,
                      fmt::format("handle_s_ntf to pb success, ntf_type={}  ", notice->notify_type()));
  if (notice->notify_type() != 1) {
    co_await handle_room_notice(engine, *notice, login);
    co_return;
  }
  const std::int64_t ntf_time = notice->ntf_time();
  const auto recv_time = co_await engine->user_store().of(login).get_pull_message_recv_time();
  if (!recv_time) {
    // Without the user's files there is no pull to start; the store is open
    // whenever a link is.
    publish_handler_log_e(*engine, fmt::format("handle_s_ntf read recv_time error: {}",
                                               recv_time.error().name()));
    co_return;
  }
  log_fields(*engine, LogLevel::Info, kNoticeTag, "recv_time|ntf_time", {*recv_time, ntf_time});
  UserLogin::Pull& pull = login->pull();
  switch (user_notice_action(*notice, *recv_time, pull.pulling.load())) {
    case UserNoticeAction::Ignore:
      publish_handler_log(*engine, "ntf_time <= recv_time, do not pull message");
      break;
    case UserNoticeAction::RaiseMaxNtfTime:
      // The running pull asks for further pages while the mark is above the
      // receive time it reaches. Raised with the same compare-exchange
      // maximum as the call-entry mark.
      raise_call_time_mark(pull.max_ntf_time, ntf_time);
      publish_handler_log(*engine, "is pulling message, set max_ntf_time");
      break;
    case UserNoticeAction::StartPull:
      co_await pull_message::pull_message(engine, login, false);
      break;
  }
}

// Changes on the server that the client must follow.
asio::awaitable<void> handle_s_cmd(std::shared_ptr<EngineContext> engine,
                                   const VmspPublish& publish,
                                   const std::shared_ptr<UserLogin>& login) {
  const auto command = decode_notice<pb::PbRequestNotifyPullMessage>(publish);
  if (!command) co_return;
  publish_handler_log(*engine, "handle_s_cmd to pb success ");
  switch (server_command(*command)) {
    case ServerCommand::Ignored: break;
    case ServerCommand::ChatroomKvChanged:
      co_await handle_room_kv_changed(engine, *command, login);
      break;
    case ServerCommand::ChatroomDestroyed:
      co_await handle_room_destroyed(engine, *command, login);
      break;
    case ServerCommand::ConversationStatusChanged: {
      auto sync_time =
          co_await engine->user_store().of(login).get_conversation_status_sync_time();
      if (!sync_time) {
        publish_handler_log_e(*engine,
                              fmt::format("handle_s_cmd read sync_time error: {}",
                                          sync_time.error().name()));
        sync_time = 0;
      }
      if (command->ntf_time() > *sync_time) {
        auto query = engine->request_builder.build_pull_conversation_status(*sync_time);
        query.request->bind_login(login);
        co_await engine->send_query(std::move(query));
      }
      break;
    }
    case ServerCommand::Unsupported:
      publish_handler_log_e(*engine, fmt::format("handle_s_cmd got unsupported cmd type: {}",
                                                 command->notify_type()));
      break;
  }
}

// The user's settings changed on the server.
asio::awaitable<void> handle_s_us(std::shared_ptr<EngineContext> engine,
                                  const VmspPublish& publish,
                                  const std::shared_ptr<UserLogin>& login) {
  if (!has_body(publish)) {
    publish_handler_log(*engine, "handle_s_us got empty pb_data");
    co_return;
  }
  // The body only has to be one: nothing of it is used.
  if (auto decoded = pb_decode_lenient<pb::PbPullMessageRequest>(*publish.body); !decoded) {
    publish_handler_log_e(*engine,
                          fmt::format("handle_s_us parse pb error {}", decoded.error().to_string()));
    co_return;
  }
  co_await conversation::pull_user_settings(engine, false, login);
}

// A call room event, handed to the host as it came.
asio::awaitable<void> handle_rtc_ntf(std::shared_ptr<EngineContext> engine, VmspPublish publish) {
  if (!has_body(publish)) {
    publish_handler_log(*engine, "handle_rtc_ntf got empty pb_data");
    co_return;
  }
  auto listener = co_await engine->status_manager().get_rtc_room_event_listener_lock();
  if (*listener) (**listener)(std::move(*publish.body));
}

// A call key/value signal.
asio::awaitable<void> handle_s_pub_call(std::shared_ptr<EngineContext> engine,
                                        const VmspPublish& publish) {
  if (!has_body(publish)) {
    publish_handler_log(*engine, "handle_s_pub_call got empty pb_data");
    co_return;
  }
  auto call = pb_decode_lenient<pb::PbRtcPubCall>(*publish.body);
  if (!call) {
    publish_handler_log_e(
        *engine, fmt::format("handle_s_pub_call parse pb error {}", call.error().to_string()));
    co_return;
  }
  raise_call_time_mark(engine->rtc_max_time, call->max_time());
  std::vector<RtcKvInfo> entries{rtc_pub_call_entry(*call)};
  auto listener = co_await engine->status_manager().get_rtc_kv_signaling_listener_lock();
  if (*listener) (**listener)(std::move(entries));
}

}  // namespace

void install_push_dispatch(EngineContext& engine) {
  engine.set_publish_handler(&handle_publish);
  engine.set_repost_ack_handler(&handle_repost_ack);
}

void publish_handler_log(const EngineContext& engine, std::string_view text) {
  log_description(engine, LogLevel::Debug, kPublishHandlerTag, text);
}

void publish_handler_log_e(const EngineContext& engine, std::string_view text) {
  log_description(engine, LogLevel::Error, kPublishHandlerTag, text);
}

asio::awaitable<std::shared_ptr<UserLogin>> push_login(EngineContext& engine,
                                                      const RepostCache& reposts) {
  auto link = reposts.link_login();
  std::shared_ptr<UserLogin> login =
      link.bound ? std::move(link.login) : co_await engine.db_agent().login();
  if (login && login->has_ended()) login.reset();
  co_return login;
}

asio::awaitable<void> handle_publish(std::shared_ptr<EngineContext> engine, VmspPublish publish,
                                     RepostCache reposts) {
  publish_handler_log(*engine, fmt::format("method: {}", publish.topic));
  if (publish.header.qos != VmspQos::QosAtMostOnce && !publish.header.dup) {
    co_await engine->send_publish_ack(publish.message_id);
  }
  const std::string_view topic = publish.topic;
  const bool users_own = topic != "rtc_ntf" && topic != "s_pubCall" && topic != "s_stat" &&
                         topic != "s_opNtf" && topic != "updRTime" && topic != "updUgRTime";
  std::shared_ptr<UserLogin> login;
  if (users_own) {
    login = co_await push_login(*engine, reposts);
    if (!login) {
      // Nothing of a login that has not begun or has ended is written: its
      // cursors did not pass what the push brings, so its next pull brings
      // it again.
      publish_handler_log(*engine,
                          fmt::format("method: {} outside the login of its link, left to its "
                                      "next pull",
                                      topic));
      co_return;
    }
  }
  if (topic == "s_msg") {
    co_await handle_s_msg(std::move(engine), std::move(publish), std::move(login));
  } else if (topic == "s_ntf") {
    co_await handle_s_ntf(std::move(engine), publish, login);
  } else if (topic == "s_cmd") {
    co_await handle_s_cmd(std::move(engine), publish, login);
  } else if (topic == "s_us") {
    co_await handle_s_us(std::move(engine), publish, login);
  } else if (topic == "rtc_ntf") {
    co_await handle_rtc_ntf(std::move(engine), std::move(publish));
  } else if (topic == "s_pubCall") {
    co_await handle_s_pub_call(std::move(engine), publish);
  } else if (topic == "s_stat" || topic == "s_opNtf" || topic == "updRTime" ||
             topic == "updUgRTime") {
    publish_handler_log(*engine, fmt::format("unsupported publish method: {}", topic));
  } else {
    co_await handle_repost_msg(std::move(engine), std::move(publish), std::move(reposts),
                               std::move(login));
  }
}

}  // namespace vlim::publish_handler
