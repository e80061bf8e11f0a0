/*
 * Sends the server a delete request for messages once a chain of checks has passed, each of which
 * ends the coroutine early. The login and the arguments come first, then the connection status and
 * the navigation data are awaited, and only then is the query built, bound to the login and sent.
 */
#include "engine/src/module/message/delete_remote_messages.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::message {

namespace {
constexpr std::string_view kMessageTarget = "vlim::module::message";
}  // namespace

// The engine is held by reference across the awaits, so the caller must keep it alive until this
// coroutine ends.
boost::asio::awaitable<void> delete_remote_messages(EngineContext& engine,
                                                    std::shared_ptr<UserLogin> login,
                                                    ConversationType conv_type,
                                                    std::string target_id, std::string channel_id,
                                                    std::vector<MessageBox> messages) {
  // A null login counts as an ended one.
  if (!login || login->has_ended()) co_return;
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id,
                                                        {ConversationType::Chatroom});
      !checked) {
    (void)record_error(kMessageTarget, checked.error());
    co_return;
  }
  if ((co_await engine.get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    (void)record_error(kMessageTarget, EngineError::ConnectionClosed);
    co_return;
  }
  const auto navi = co_await engine.env().get_navi_data();
  if (!navi) {
    (void)record_error(kMessageTarget, EngineError::NaviReqFailed);
    co_return;
  }
  // An unset history_message counts as false, so only an explicit true lets the query go out.
  if (!navi->history_message.value_or(false)) {
    (void)record_error(kMessageTarget, EngineError::CloudStorageForHistoryMessageDisable);
    co_return;
  }
  auto query = engine.request_builder.build_delete_remote_message(
      conv_type, std::move(target_id), std::move(channel_id), std::move(messages), true);
  // A logout that comes meanwhile keeps it off every link.
  query.request->bind_login(std::move(login));
  // The login has to be bound before this line, which moves the query away.
  co_await engine.send_query(std::move(query));
}

}  // namespace vlim::message
