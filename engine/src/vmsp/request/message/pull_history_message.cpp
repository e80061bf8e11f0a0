#include "engine/src/vmsp/request/message/pull_history_message.h"

#include <algorithm>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/cmp/answer.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"

namespace vlim {

PullHistoryMessageRequest::PullHistoryMessageRequest(ConversationType conv_type,
                                                     pb::PbPullHistoryMessageRequest body,
                                                     bool exclude_local, Callback callback)
    : conv_type_(conv_type),
      body_(std::make_unique<pb::PbPullHistoryMessageRequest>(std::move(body))),
      topic_(conv_type.get_query_method()),
      exclude_local_(exclude_local),
      callback_(std::move(callback)) {}

PullHistoryMessageRequest::~PullHistoryMessageRequest() = default;

std::vector<std::uint8_t> PullHistoryMessageRequest::get_pb_data() const {
  // No field of the body is required: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

boost::asio::awaitable<void> PullHistoryMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>> body) {
  auto callback = std::move(callback_);
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  // Only the messages are read; a page's absent texts and numbers count as
  // empty and 0, as the conversion reads them.
  auto answer = read_answer<pb::PbPullMessageResponse>(status, body, PbRequired::Allow);
  if (!answer) {
    callback(std::unexpected(answer.error()));
    co_return;
  }

  // The page is the login's it was asked in: read as that user's, stored
  // only in that login's database while it lasts; once it has ended it is
  // stored nowhere and not handed on as if it were.
  const std::shared_ptr<UserLogin>& asked_in = login();
  std::vector<MessageBox> to_store;
  std::vector<MessageBox> not_stored;
  for (const pb::PbMessage& wire : answer->message_list()) {
    // Nothing of the page is stored once its login has ended.
    if (of_ended_login()) break;
    const std::int64_t received = time > 0 ? time : engine->env().current_timestamp();
    MessageBox message = co_await MessageBox::from_pb(engine, wire, received, true, asked_in.get());
    // The server may name the conversation by either side; the page is this
    // conversation's.
    message.target_id = body_->target_id();
    if (co_await engine->check_msg_storable(message, asked_in)) {
      to_store.push_back(std::move(message));
    } else {
      not_stored.push_back(std::move(message));
    }
  }

  if (of_ended_login()) {
    callback(std::unexpected(closed_status(engine.get())));
    co_return;
  }
  auto stored = co_await engine->db_agent().of(asked_in).insert_messages(std::move(to_store), true,
                                                                         exclude_local_);
  if (!stored) {
    callback(std::unexpected(stored.error()));
    co_return;
  }
  std::vector<MessageBox> page = std::move(*stored);
  page.reserve(page.size() + not_stored.size());
  std::move(not_stored.begin(), not_stored.end(), std::back_inserter(page));
  if (body_->order() == 1) {
    std::ranges::stable_sort(page, std::less<>{}, &MessageBox::sent_time);
  } else {
    std::ranges::stable_sort(page, std::greater<>{}, &MessageBox::sent_time);
  }
  callback(std::move(page));
}

}  // namespace vlim
