// The jobs of the recall and of the history the server keeps: checks, one
// request handed to the link, and result closures that record the outcome
// under the call's trace id before the host hears of it.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dev_log.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/engine_sync/api_log.h"
#include "engine/src/module/message/local_history.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/message/clean_history_message.h"
#include "engine/src/vmsp/request/message/delete_remote_message.h"
#include "engine/src/vmsp/request/message/pull_history_message.h"
#include "engine/src/vmsp/request/message/recall_message.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMessageTarget = "vlim::module::message";

// Records "-R" with {"result": text} under the call's trace id, then hands
// the result on.
template <class T>
auto reporting(ApiCall call, UniqueFunction<void(Result<T>)> callback,
               std::string (*success_text)(const Result<T>&)) {
  return [call = std::move(call), callback = std::move(callback),
          success_text](Result<T> result) mutable {
    const std::string text = result ? success_text(result) : std::string(result.error().name());
    call.result("result", {text});
    callback(std::move(result));
  };
}

template <class T>
std::string no_text(const Result<T>&) {
  return {};
}

std::string joined_uids(const Result<std::vector<MessageBox>>& page) {
  return message::joined_uids(*page);
}

// The link, the navigation data and the server's history switches every
// call on the kept history needs, in this order.
asio::awaitable<Result<void>> check_history_service(EngineContext& engine,
                                                    std::optional<ConversationType> chatroom_pull) {
  if ((co_await engine.get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    co_return std::unexpected(record_error(kMessageTarget, EngineError::ConnectionClosed));
  }
  const auto navi = co_await engine.env().get_navi_data();
  if (!navi) co_return std::unexpected(record_error(kMessageTarget, EngineError::NaviReqFailed));
  if (chatroom_pull && chatroom_pull->kind() == ConversationType::Kind::Chatroom &&
      !navi->chatroom_message.value_or(false)) {
    co_return std::unexpected(
        record_error(kMessageTarget, EngineError::RoamingServiceUnavailableChatroom));
  }
  if (!navi->history_message.value_or(false)) {
    co_return std::unexpected(
        record_error(kMessageTarget, EngineError::CloudStorageForHistoryMessageDisable));
  }
  co_return Result<void>{};
}

// The stored row a recall answer may rewrite: the message's own local id
// when that row carries its uid; else the row of its uid in its own
// conversation; else none (0). A wrong local id from the host must never
// turn another message into a recall notice.
asio::awaitable<std::int64_t> recalled_row(EngineContext& engine, const MessageBox& message) {
  DbOps db = engine.db_agent().for_host_call();
  if (message.message_id > 0) {
    auto by_id = co_await db.get_message_by_id(message.message_id);
    if (by_id && *by_id && (*by_id)->message_uid == message.message_uid) {
      co_return message.message_id;
    }
  }
  auto by_uid = co_await db.get_message_by_uid(message.message_uid);
  if (by_uid && *by_uid && (*by_uid)->conv_type == message.conv_type &&
      (*by_uid)->target_id == message.target_id && (*by_uid)->channel_id == message.channel_id) {
    co_return (*by_uid)->message_id;
  }
  co_return 0;
}

}  // namespace

asio::awaitable<void> EngineAsync::recall_message(
    MessageBox message, UniqueFunction<void(Result<RecallNotificationMessage>)> callback) const {
  ApiCall call(engine_, "recall_message");
  call.call("msg_uid", {message.message_uid});
  auto done = reporting<RecallNotificationMessage>(std::move(call), std::move(callback),
                                                   &no_text<RecallNotificationMessage>);
  if (auto checked = param_checker::check_common_params(message.conv_type, message.target_id,
                                                        message.channel_id);
      !checked) {
    done(std::unexpected(checked.error()));
    co_return;
  }
  if (message.message_uid.empty()) {
    done(std::unexpected(record_error(kMessageTarget, EngineError::InvalidArgumentMessageUid)));
    co_return;
  }
  if ((co_await engine_->get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    done(std::unexpected(record_error(kMessageTarget, EngineError::ConnectionClosed)));
    co_return;
  }
  const BaseInfo* base = message.content.content().get_base_info();
  MessageContent command =
      RecallCommandMessage::new_(message.message_uid, message.conv_type, message.target_id,
                                 message.sent_time,
                                 base ? std::optional<BaseInfo>(*base) : std::nullopt)
          .into_message_content();
  const std::int64_t row = co_await recalled_row(*engine_, message);
  std::vector<std::string> users;
  if (row != 0) {
    // A failed read is written by the agent; the recall goes on without.
    if (auto read = co_await engine_->db_agent().for_host_call().get_message_directed_users(row)) {
      users = std::move(*read);
    }
  }
  std::string content_json;
  if (auto encoded = message.content.content().encode()) {
    content_json = std::move(*encoded);
  } else if (message.content.content_raw()) {
    content_json = *message.content.content_raw();
  }
  std::string object_name =
      message.object_name.empty() ? message.content.msg_type().object_name : message.object_name;
  auto publish = engine_->request_builder.build_recall_message(
      message.channel_id, row, message.sent_time, std::move(object_name), std::move(content_json),
      message.content, std::move(command), message.push_config, std::move(users), std::move(done));
  co_await engine_->send_publish(std::move(publish));
}

asio::awaitable<void> EngineAsync::get_remote_history_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t send_time, std::uint32_t count, HistoryOrder order, bool is_exclude_local,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  ApiCall call(engine_, "get_remote_history_messages");
  call.call("conv_type|target_id|channel_id|send_time|count|order|is_exclude_local",
            {conv_type.to_string(), target_id, channel_id, send_time, std::uint64_t{count},
             to_text(order), is_exclude_local});
  auto done =
      reporting<std::vector<MessageBox>>(std::move(call), std::move(callback), &joined_uids);
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    done(std::unexpected(checked.error()));
    co_return;
  }
  if (send_time < 0) {
    common::dev_log::error(kMessageTarget, "invalid 'send_time': less than 0");
    done(std::unexpected(record_error(kMessageTarget, EngineError::InvalidArgumentTimestamp)));
    co_return;
  }
  if (count == 0) {
    done(std::unexpected(record_error(kMessageTarget, EngineError::InvalidArgumentCount)));
    co_return;
  }
  if (auto service = co_await check_history_service(*engine_, conv_type); !service) {
    done(std::unexpected(service.error()));
    co_return;
  }
  // The wire field is signed: a count past its range asks for as many as
  // it can carry.
  const auto wire_count = static_cast<std::int32_t>(
      std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max()));
  auto query = engine_->request_builder.build_pull_history_message(
      conv_type, std::move(target_id), channel_id, send_time, wire_count,
      static_cast<std::uint8_t>(order), is_exclude_local, std::move(done));
  co_await engine_->send_query(std::move(query));
}

asio::awaitable<void> EngineAsync::clean_remote_history_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t le_send_time, UniqueFunction<void(Result<void>)> callback) const {
  ApiCall call(engine_, "clean_remote_history_messages");
  call.call("conv_type|target_id|channel_id|le_send_time",
            {conv_type.to_string(), target_id, channel_id, le_send_time});
  auto done = reporting<void>(std::move(call), std::move(callback), &no_text<void>);
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    done(std::unexpected(checked.error()));
    co_return;
  }
  if (le_send_time < 0) {
    common::dev_log::error(kMessageTarget, "invalid 'le_send_time': less than 0");
    done(std::unexpected(record_error(kMessageTarget, EngineError::InvalidArgumentTimestamp)));
    co_return;
  }
  if (auto service = co_await check_history_service(*engine_, std::nullopt); !service) {
    done(std::unexpected(service.error()));
    co_return;
  }
  auto query = engine_->request_builder.build_clean_history_message(
      conv_type, std::move(target_id), channel_id, le_send_time, std::move(done));
  co_await engine_->send_query(std::move(query));
}

asio::awaitable<void> EngineAsync::delete_remote_messages(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<MessageBox> messages, bool delete_local,
    UniqueFunction<void(Result<void>)> callback) const {
  ApiCall call(engine_, "delete_remote_messages");
  call.call("conv_type|target_id|channel_id|messages_count",
            {conv_type.to_string(), target_id, channel_id, std::uint64_t{messages.size()}});
  auto done = reporting<void>(std::move(call), std::move(callback), &no_text<void>);
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id,
                                                        {ConversationType::Kind::Chatroom});
      !checked) {
    done(std::unexpected(checked.error()));
    co_return;
  }
  if (messages.empty() || messages.size() > 100) {
    common::dev_log::error(kMessageTarget, "invalid 'messages' length: {}", messages.size());
    done(std::unexpected(record_error(kMessageTarget, EngineError::InvalidArgumentMessageVec)));
    co_return;
  }
  if (auto service = co_await check_history_service(*engine_, std::nullopt); !service) {
    done(std::unexpected(service.error()));
    co_return;
  }
  auto query = engine_->request_builder.build_delete_remote_message(
      conv_type, std::move(target_id), std::move(channel_id), std::move(messages), delete_local,
      std::move(done));
  co_await engine_->send_query(std::move(query));
}

}  // namespace vlim
