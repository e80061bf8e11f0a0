/*
 * Runs the host's read-receipt calls: arguments are checked first, then the link and the server's
 * version, and then something is sent. Private and encrypted conversations send a single
 * timestamp. Group receipts come in two generations: the first sends a command message, waits for
 * its outcome over a one-shot channel and then writes the receipt state into the login's database,
 * while the second hands a query to the engine. The version in the navigation data lets at most
 * one generation pass. The callback may be called from the job only until it is moved into a send
 * or a query.
 */
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "common/dev_log.h"
#include "engine/src/engine_async/call_trace.h"
#include "engine/src/engine_async/engine_async.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/read_receipt_v2.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/message/read_receipt_status.h"
#include "engine/src/module/message/send_message.h"
#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/content/read_receipt_message.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/request/request_builder.h"

namespace vlim {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kReceiptTarget = "vlim::module::message";

// Records the code and returns it as an error for whatever Result the caller yields; errors that
// come from another step are passed on without this record.
std::unexpected<EngineError> receipt_refusal(EngineError code) {
  return std::unexpected(record_error(kReceiptTarget, code));
}

// The first generation serves both kinds, the second only Group.
bool is_group_kind(ConversationType type) {
  return type == ConversationType::Discussion || type == ConversationType::Group;
}

asio::awaitable<bool> is_connected(EngineContext& engine) {
  co_return (co_await engine.get_connection_status()).kind() == ConnectionStatus::Kind::Connected;
}

// The server's group read-receipt version, or NaviReqFailed without
// navigation data.
asio::awaitable<Result<std::optional<std::int64_t>>> group_receipt_version(EngineContext& engine) {
  auto navi = co_await engine.env().get_navi_data();
  if (!navi) co_return receipt_refusal(EngineError::NaviReqFailed);
  // Navigation data may come without a version. That is no error here: the two checks below read
  // the empty value differently.
  co_return navi->group_read_receipt_version;
}

// The first generation (command messages) is refused by versions 1 and 3.
asio::awaitable<Result<void>> check_receipt_v1(EngineContext& engine) {
  auto version = co_await group_receipt_version(engine);
  if (!version) co_return std::unexpected(version.error());
  // A missing version passes, as do numbers other than 1 and 3. With 3 the second generation is
  // refused as well, so no group receipt runs at all.
  if (*version && (**version == 1 || **version == 3)) {
    co_return receipt_refusal(EngineError::GroupReadReceiptVersionNotSupport);
  }
  co_return Result<void>{};
}

// The second generation (server operations) needs version 1.
asio::awaitable<Result<void>> check_receipt_v2(EngineContext& engine) {
  auto version = co_await group_receipt_version(engine);
  if (!version) co_return std::unexpected(version.error());
  // Compared as an optional, so a missing version is refused together with the wrong numbers.
  if (*version != std::optional<std::int64_t>(1)) {
    co_return receipt_refusal(EngineError::GroupReadReceiptVersionNotSupport);
  }
  co_return Result<void>{};
}

// The checks every group receipt ends with: a live link, then the
// server's version rule for the receipt's generation.
asio::awaitable<Result<void>> check_link_and_version(EngineContext& engine, bool server_kept) {
  if (!co_await is_connected(engine)) co_return receipt_refusal(EngineError::ConnectionClosed);
  // `server_kept` picks the generation: true for the calls the server answers, false for those
  // sent as command messages. Only the chosen check runs.
  co_return co_await (server_kept ? check_receipt_v2(engine) : check_receipt_v1(engine));
}

// The conversation checks of the calls that name one: the identifier, then
// the kinds the call serves.
Result<void> check_receipt_conversation(ConversationType type, std::string_view target_id,
                                        std::string_view channel_id, bool group_only) {
  if (auto checked = param_checker::check_common_params(type, target_id, channel_id); !checked) {
    return checked;
  }
  // With `group_only` a Discussion is refused; without it Discussion and Group both pass.
  if (group_only ? type != ConversationType::Group : !is_group_kind(type)) {
    return receipt_refusal(EngineError::InvalidArgumentConversationType);
  }
  return {};
}

// What the send path tells a job that waits for its command message.
struct SentOutcome {
  EngineError code = EngineError::Success;
  // Taken from the message the send path hands back; empty when that message carries no receipt
  // state.
  std::optional<ReadReceiptInfo> receipt;
};

// The sender lives inside the callback. If the send path releases the callback without calling it,
// the sender goes too and wait_sent ends with InternalError instead of waiting on.
SendCallbacks awaited_send(OneShotSender<SentOutcome> tx) {
  SendCallbacks callbacks;
  // Of the sent message only the receipt state is kept. A send that no one receives any more is
  // ignored.
  callbacks.result = [tx = std::move(tx)](EngineError code, MessageBox sent) mutable {
    (void)tx.send(SentOutcome{code, std::move(sent.read_receipt_info)});
  };
  return callbacks;
}

// The send's outcome; InternalError when it was lost.
asio::awaitable<Result<SentOutcome>> wait_sent(OneShotReceiver<SentOutcome> rx) {
  auto got = co_await rx.async_receive(asio::use_awaitable);
  if (!got) co_return receipt_refusal(EngineError::InternalError);
  // A failed send keeps its own code, so the host learns why the command message did not go out.
  if (got->code != EngineError::Success) co_return std::unexpected(got->code);
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<void> EngineAsync::send_read_receipt_message(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::int64_t timestamp, UniqueFunction<void(Result<MessageBox>)> callback) const {
  CallTrace trace(engine_, "send_read_receipt_message");
  trace.call("conv_type|target_id|channel_id|timestamp",
             {conv_type.to_string(), target_id, channel_id, timestamp});
  auto done = logged_result(trace, std::move(callback));
  if (auto checked = param_checker::check_common_params(conv_type, target_id, channel_id);
      !checked) {
    co_return done(std::unexpected(checked.error()));
  }
  // Groups and discussions have calls of their own below; here one timestamp speaks for the whole
  // conversation.
  if (conv_type != ConversationType::Private && conv_type != ConversationType::Encrypted) {
    co_return done(receipt_refusal(EngineError::InvalidArgumentConversationType));
  }
  // Zero and negative times are refused, 1 is the smallest that passes.
  if (timestamp < 1) co_return done(receipt_refusal(EngineError::InvalidArgumentTimestamp));
  // Asked after the argument checks, so a wrong argument is reported as such even while offline.
  if (!co_await is_connected(*engine_)) {
    co_return done(receipt_refusal(EngineError::ConnectionClosed));
  }
  // The receipt names no single message: its type is Time, and the send time given by the host
  // marks how far the conversation was read.
  ReadReceiptMessage receipt;
  receipt.last_message_send_time = timestamp;
  receipt.last_message_type = ReadReceiptMessageType::Time;
  auto message = MessageBox::new_(conv_type, std::move(target_id), std::move(channel_id),
                                  std::move(receipt).into_message_content());
  SendCallbacks callbacks;
  // The callback moves into the send's result, and the job does not wait for it. The host gets the
  // sent message on success and only the code on failure.
  callbacks.result = [done = std::move(done)](EngineError code, MessageBox sent) mutable {
    if (code == EngineError::Success) {
      done(std::move(sent));
    } else {
      done(std::unexpected(code));
    }
  };
  co_await run_send_path(std::move(message), std::nullopt, std::move(callbacks));
}

asio::awaitable<void> EngineAsync::send_read_receipt_request(
    std::string message_uid, UniqueFunction<void(Result<void>)> callback) const {
  CallTrace trace(engine_, "send_read_receipt_request");
  trace.call("message_uid", {message_uid});
  auto done = logged_result(trace, std::move(callback));
  if (message_uid.empty()) {
    // Refused before the lookup, because an empty uid could match a stored message that has none.
    co_return done(receipt_refusal(EngineError::InvalidArgumentMessageUid));
  }
  // False asks for the first generation's version rule, since the request travels as a command
  // message.
  if (auto ready = co_await check_link_and_version(*engine_, false); !ready) {
    co_return done(std::unexpected(ready.error()));
  }
  auto stored = co_await message::get_local_message_by_uid(engine_, message_uid);
  // A failed read keeps its own error; a read that finds no row is reported below as a wrong uid.
  if (!stored) co_return done(std::unexpected(stored.error()));
  if (!*stored) co_return done(receipt_refusal(EngineError::InvalidArgumentMessageUid));
  // A reference into `stored`, so `stored` must stay untouched until the command message has been
  // built from it.
  const MessageBox& original = **stored;
  // A receipt can be requested only for a message this user sent.
  if (original.direction != MessageDirection::Send) {
    co_return done(receipt_refusal(EngineError::InvalidArgumentMessageDirection));
  }
  if (!is_group_kind(original.conv_type)) {
    co_return done(receipt_refusal(EngineError::InvalidArgumentConversationType));
  }
  auto message =
      MessageBox::new_(original.conv_type, original.target_id, original.channel_id,
                       ReadReceiptRequestV1Message::new_(message_uid).into_message_content());

  // The request's state is written in the login it was asked in, and only
  // while that lasts.
  const auto login = co_await engine_->db_agent().login();
  // The channel exists before the send starts, because the outcome may arrive while run_send_path
  // is still running and before anything waits for it.
  auto [tx, rx] = make_one_shot<SentOutcome>();
  co_await run_send_path(std::move(message), std::nullopt, awaited_send(std::move(tx)));
  auto sent = co_await wait_sent(std::move(rx));
  if (!sent) co_return done(std::unexpected(sent.error()));
  // Without a receipt state from the send an empty one is used, so the mark below is written in
  // either case.
  ReadReceiptInfo state = sent->receipt.value_or(ReadReceiptInfo{});
  state.is_read_receipt_message = true;
  // The row updated is the original message's, not the command's. The host hears the result of
  // this write, so a request that was sent but could not be noted is reported as failed.
  co_return done(co_await engine_->db_agent().of(login).update_message_read_receipt_info(
      std::move(message_uid), state.to_json_string()));
}

asio::awaitable<void> EngineAsync::send_read_receipt_response(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<SendReadReceiptResponseMessageData> answered,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  CallTrace trace(engine_, "send_read_receipt_response");
  // The count is taken before pairs without a uid are dropped: 3 pairs, one of them without a uid,
  // are recorded as 3 while 2 are answered.
  trace.call("conv_type|target_id|channel_id|message_vec_size",
             {conv_type.to_string(), target_id, channel_id, answered.size()});
  auto done = logged_result(trace, std::move(callback));
  if (auto checked = check_receipt_conversation(conv_type, target_id, channel_id, false);
      !checked) {
    co_return done(std::unexpected(checked.error()));
  }
  // A pair without a uid answers no message; sent on, the read-back by uid
  // would take it for every stored message without one.
  std::erase_if(answered, [](const auto& pair) { return pair.message_uid.empty(); });
  // Also reached when the host did pass pairs but none of them had a uid.
  if (answered.empty()) {
    common::dev_log::error(kReceiptTarget, "invalid 'message_data_vec': is empty");
    co_return done(receipt_refusal(EngineError::InvalidArgumentMessageVec));
  }
  if (auto ready = co_await check_link_and_version(*engine_, false); !ready) {
    co_return done(std::unexpected(ready.error()));
  }
  // Collected before the pairs are moved into the response. The set folds repeats, so two pairs
  // for one uid lead to one row written and one uid read back.
  std::set<std::string> uids;
  for (const auto& pair : answered) uids.insert(pair.message_uid);
  auto response = ReadReceiptResponseV1Message::from_pairs(std::move(answered));
  SendMessageOption option;
  // The user ids have to be read from the response before it is moved into the message below.
  option.set_user_id_vec(response.get_user_ids());
  auto message = MessageBox::new_(conv_type, std::move(target_id), std::move(channel_id),
                                  std::move(response).into_message_content());

  // Taken before the send and used for both the write and the read-back, so that a logout during
  // the wait cannot turn them to a later login's database.
  const auto login = co_await engine_->db_agent().login();
  auto [tx, rx] = make_one_shot<SentOutcome>();
  co_await run_send_path(std::move(message), std::move(option), awaited_send(std::move(tx)));
  // Nothing is marked as answered unless the send succeeded.
  if (auto sent = co_await wait_sent(std::move(rx)); !sent) {
    co_return done(std::unexpected(sent.error()));
  }
  // Starts from an empty state, not from the one the send returned as the request does, and the
  // same text is written for every uid.
  ReadReceiptInfo state;
  state.is_read_receipt_message = true;
  state.has_respond = true;
  const std::string json = state.to_json_string();
  std::map<std::string, std::string> states;
  for (const auto& uid : uids) states.emplace(uid, json);
  // The write must finish before the read-back, so that the messages given to the host already
  // carry the new state. A failed write is reported although the response itself has gone out.
  if (auto written = co_await engine_->db_agent().of(login).update_message_read_receipt_info_map(
          std::move(states));
      !written) {
    co_return done(std::unexpected(written.error()));
  }
  // The uids are passed in the set's sorted order, not in the order of the host's pairs.
  co_return done(co_await engine_->db_agent().of(login).get_message_by_uid_vec(
      std::vector<std::string>(uids.begin(), uids.end())));
}

asio::awaitable<void> EngineAsync::send_read_receipt_response_v2(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::vector<std::string> message_uids,
    UniqueFunction<void(Result<std::vector<MessageBox>>)> callback) const {
  CallTrace trace(engine_, "send_read_receipt_response_v2");
  trace.call("conv_type|target_id|channel_id|message_vec_size",
             {conv_type.to_string(), target_id, channel_id, message_uids.size()});
  auto done = logged_result(trace, std::move(callback));
  // True limits the call to Group; a Discussion is refused although the first generation takes it.
  if (auto checked = check_receipt_conversation(conv_type, target_id, channel_id, true); !checked) {
    co_return done(std::unexpected(checked.error()));
  }
  // An empty uid names no message (see send_read_receipt_response).
  std::erase_if(message_uids, [](const std::string& uid) { return uid.empty(); });
  if (message_uids.empty()) {
    // Here an empty list is reported as a wrong uid, where the first generation reports a wrong
    // message list.
    co_return done(receipt_refusal(EngineError::InvalidArgumentMessageUid));
  }
  // Repeats are folded and the order becomes sorted: b, a, b is asked as a, b.
  const std::set<std::string> unique(message_uids.begin(), message_uids.end());
  if (auto ready = co_await check_link_and_version(*engine_, true); !ready) {
    co_return done(std::unexpected(ready.error()));
  }
  // The query takes the callback, so the refusals have to come before this line and nothing after
  // it may call `done`. This job writes no receipt state itself, unlike the first generation.
  auto query = engine_->request_builder.build_send_read_v2(
      std::move(target_id), channel_id, std::vector<std::string>(unique.begin(), unique.end()),
      std::move(done));
  co_await engine_->send_query(std::move(query));
}

asio::awaitable<void> EngineAsync::get_read_receipt_v2_readers(
    ConversationType conv_type, std::string target_id, std::string channel_id,
    std::string message_uid, UniqueFunction<void(Result<ReadReceiptV2Readers>)> callback) const {
  CallTrace trace(engine_, "get_read_receipt_v2_readers");
  trace.call("conv_type|target_id|channel_id|uid",
             {conv_type.to_string(), target_id, channel_id, message_uid});
  auto done = logged_result(trace, std::move(callback));
  if (auto checked = check_receipt_conversation(conv_type, target_id, channel_id, true); !checked) {
    co_return done(std::unexpected(checked.error()));
  }
  // One uid is asked for at a time, so an empty one is refused outright instead of being filtered
  // out as in the list calls.
  if (message_uid.empty()) {
    common::dev_log::error(kReceiptTarget, "invalid 'uid': is empty");
    co_return done(receipt_refusal(EngineError::InvalidArgumentMessageUid));
  }
  // The readers are kept by the server, so this read needs a live link and version 1 just as the
  // response does.
  if (auto ready = co_await check_link_and_version(*engine_, true); !ready) {
    co_return done(std::unexpected(ready.error()));
  }
  // The callback goes into the query, and the job ends once the query is handed over; the readers
  // reach the host through the query's answer.
  auto query = engine_->request_builder.build_get_read_v2_readers(
      std::move(target_id), channel_id, std::move(message_uid), std::move(done));
  co_await engine_->send_query(std::move(query));
}

}  // namespace vlim
