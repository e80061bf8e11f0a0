/*
 * Builds the body of a recall publish up front and, when the answer comes, replaces the stored
 * message with a recall notice. The constructor keeps the body, the recalled message's fields and
 * its parsed content until then. The answer handler first moves the callback into a
 * RecallCompletion, which reports every way out of the coroutine. It then fills the notice from
 * the kept fields, the login's user id and the engine's clock, writes it as JSON, and hands the
 * notice itself to the callback.
 */
#include "engine/src/vmsp/request/message/recall_message.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_content.h"
#include "engine/src/vmsp/message/message_push_config.h"
#include "engine/src/vmsp/protobuf/message_bodies.h"
#include "engine/src/vmsp/protobuf/pb_codec.h"
#include "engine/src/vmsp/request/answer_body.h"
#include "engine/src/vmsp/request/message/post_message.h"

namespace vlim {
namespace {

pb::PbRecallMessageRequest recall_body(const RecalledMessage& recalled,
                                       const MessageContent& recall,
                                       const std::optional<PushConfig>& push_config,
                                       std::vector<std::string> user_ids) {
  RecallMessageInput in;
  in.recall_flag = recall.msg_type().flag;
  in.recall_object_name = recall.msg_type().object_name;
  // The command's own fields are plain texts and numbers: writing them
  // cannot fail.
  in.recall_content = recall.content().encode().value_or(std::string());
  // Without a push config the field keeps its default, so the body builder can tell that none was
  // given.
  if (push_config) in.push_config = push_config_fields(*push_config);
  in.specified_users = std::move(user_ids);
  in.channel_id = recalled.channel_id;
  return make_recall_message_body(in);
}

// The callback, called exactly once: by the handler, or with
// DatabaseThreadError when the handler is torn down before it got there
// (its runtime stopped while a statement was still under way).
class RecallCompletion {
 public:
  explicit RecallCompletion(RecallMessageRequest::Callback callback) : callback_(std::move(callback)) {}
  RecallCompletion(const RecallCompletion&) = delete;
  RecallCompletion& operator=(const RecallCompletion&) = delete;
  ~RecallCompletion() {
    // Runs only if nothing was reported yet: the call operator clears callback_, so a handler that
    // finished normally gets no second report here.
    if (callback_) (*this)(std::unexpected(EngineError::DatabaseThreadError));
  }
  void operator()(Result<RecallNotificationMessage> result) {
    // The member is emptied before the call, so whatever the callback does, the destructor finds
    // nothing left to call.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(std::move(result));
  }

 private:
  RecallMessageRequest::Callback callback_;
};

// Gives an empty id both when there is no global store and when the lookup fails, so a missing
// user id does not stop the notice from being stored.
asio::awaitable<std::string> login_user_id(const EngineContext& engine) {
  auto store = engine.global_store();
  if (!store) co_return std::string();
  co_return (co_await store->get_login_cache_user_id()).value_or(std::string());
}

}  // namespace

// body_ is declared first and so initialised first: recall_body must read `recalled` before
// recalled_ takes its strings.
RecallMessageRequest::RecallMessageRequest(RecalledMessage recalled, MessageContent content,
                                           const MessageContent& recall,
                                           const std::optional<PushConfig>& push_config,
                                           std::vector<std::string> user_ids, Callback callback)
    : body_(std::make_unique<pb::PbRecallMessageRequest>(
          recall_body(recalled, recall, push_config, std::move(user_ids)))),
      recalled_(std::move(recalled)),
      content_(std::make_unique<MessageContent>(std::move(content))),
      callback_(std::move(callback)) {}

RecallMessageRequest::~RecallMessageRequest() = default;

std::vector<std::uint8_t> RecallMessageRequest::get_pb_data() const {
  // Flag, object name and content are always set: encoding cannot fail.
  return pb_encode(*body_).value_or(PbBytes{});
}

asio::awaitable<void> RecallMessageRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t,
    std::vector<std::uint8_t>, std::optional<std::vector<std::uint8_t>>) {
  RecallCompletion callback(std::move(callback_));
  if (const auto error = answer_error(status, engine)) {
    callback(std::unexpected(*error));
    co_return;
  }
  RecallNotificationMessage notice;
  if (const BaseInfo* base = content_->content().get_base_info()) notice.base_info = *base;
  notice.operator_id = co_await login_user_id(*engine);
  // Takes the message's sent time, not the moment of the recall; the current clock goes into
  // action_time.
  notice.recall_time = recalled_.sent_time;
  notice.original_object_name = recalled_.object_name;
  // Other content types leave recall_content at its default; original_content below holds the JSON
  // for any type.
  if (const auto* text = content_->content_as<TextMessage>()) notice.recall_content = text->content;
  notice.original_content = recalled_.content_json;
  notice.action_time = engine->env().current_timestamp();
  auto json = notice.encode();
  if (!json) {
    callback(std::unexpected(EngineError::JsonParserFailed));
    co_return;
  }
  // The JSON is moved into the statement while `notice` stays whole, since the callback is given
  // the notice once the write has succeeded.
  auto stored = co_await engine->db_agent().of(login()).set_message_content(recalled_.message_id,
                                                                std::move(*json), "VL:RcNtf", "");
  if (!stored) {
    callback(std::unexpected(stored.error()));
  } else {
    callback(std::move(notice));
  }
}

}  // namespace vlim
