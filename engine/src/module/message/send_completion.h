#pragma once
// What surrounds the send of an outgoing message: filling in what the
// caller left empty, storing it as SENDING before anything goes out, and
// turning a failed send into its final state (FAILED or CANCELED, in memory
// and in its row), with a resend record for the command kinds that must
// reach the peer. Also the copy of a host's message that a local insert
// stores.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/message/resend_message_context.h"

namespace vlim {

class EngineContext;
class SendRow;
class UserLogin;
struct SendMessageOption;

namespace message {

// A sent time of exactly 0 becomes the engine's current (server-corrected)
// time; an empty sender the open database's user (stays empty without one);
// a client uid of 0 a new one; a local id below 0 becomes 0; the direction
// Send. Never fails.
boost::asio::awaitable<void> params_pre_completion(EngineContext& engine, MessageBox& message);

// The copy a local insert stores: a new message of the same conversation
// with a fresh copy of the content (its own object name the content's),
// the source's uid, status, sender, direction, received status, extra and
// unread mark; its sent time when above 0, else now; its client uid when
// set, else a new one. Local id, expansion and the rest at their defaults.
[[nodiscard]] MessageBox get_filter_db_message(const EngineContext& engine,
                                               const MessageBox& message);

// Sets the status SENDING (also when what follows fails) and stores the
// message:
// - With a local id, its row is rewritten (content, expansion, SENDING)
//   and the message takes the row's client uid. Only a row of this user's
//   message of the same conversation is rewritten: none, another
//   conversation's or a received one is InvalidArgumentMessageId and
//   nothing is written. An expansion that cannot be written is
//   JsonParserFailed.
// - Without one, a kind that is stored (Save or Count) is inserted with its
//   conversation, unless stored already (same uid or client uid), and takes
//   the row's id; MessageSavedError when nothing could be stored. Other
//   kinds are not stored.
// Everything is read and written in the database of `login`, the send's
// own: DatabaseNotOpened once that is closed, or for no login; database
// errors converted. `row`, when given, holds the row once its write has
// committed (SENDING, with its id).
boost::asio::awaitable<Result<void>> save_message_before_send(
    EngineContext& engine, const std::shared_ptr<UserLogin>& login, MessageBox& message,
    const SendMessageOption* option, std::shared_ptr<SendRow> row = nullptr);

// The final state of a send that ended with `error` (Success leaves the
// message as it is): a SENDING message becomes CANCELED for RequestCanceled,
// else FAILED, written to its row when stored. Only this user's own row of
// the message's conversation is written: a local id naming any other row,
// or none, writes nothing and becomes 0. A mark that cannot be written
// (a full disk, a closed store, the engine's end) leaves the message
// SENDING, as its row still holds it, and sets `told`, when given, to what
// its caller hears instead: EngineDropped for the engine's end, else
// DatabaseIOError. `row`, when given, holds what the mark wrote. A failed
// command message of a resendable kind is kept for a resend, unless it
// failed the parameter checks. The row and the record go to the files of
// `login`, the send's own, never to another login's. Never fails; gives the
// message back.
boost::asio::awaitable<MessageBox> handle_send_message_fail(
    std::shared_ptr<EngineContext> engine, std::shared_ptr<UserLogin> login, MessageBox message,
    EngineError error, ResendMessageContext::FailedIn failed_in,
    std::shared_ptr<SendRow> row = nullptr, EngineError* told = nullptr);

}  // namespace message
}  // namespace vlim
