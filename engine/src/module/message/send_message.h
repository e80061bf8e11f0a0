#pragma once
// The one road by which the engine publishes a message: the host's messages
// and media messages, and every command message the engine sends itself.
//
// The prologue (checks and completion of the message) runs in the caller,
// which awaits it; it then starts the send task on the engine's runtime and
// returns. The send task holds the send lock of its kind (media or not)
// while it prepares, stores, uploads and hands the publish to the
// connection; the server's answer ends the send later. Every send reports
// exactly once through its result callback: a check failure before the
// prologue returns, a failure of the task, the server's answer or its
// absence, or EngineDropped when the engine stops first.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/send_message_option.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;
struct MessageBox;

// What a caller of the send hears. Callbacks run on the engine's threads and
// must return promptly: the host's own are wrapped by the caller so that they
// only post.
struct SendCallbacks {
  // The message once stored (with its local id); only for kinds that are
  // stored, always before the result. A media send uploads (the host's
  // handler and the progress come) only once `returned` has been called
  // with true or released, or the send's login has ended: a caller that
  // hands the copy on to be delivered later keeps `returned` until it was.
  // Called with false (the engine is ending), the send starts no upload and
  // ends with EngineDropped. May be empty.
  UniqueFunction<void(MessageBox, UniqueFunction<void(bool upload)> returned)> saved;
  // Called exactly once with the outcome (Success when the server accepted
  // the message) and the message as the send left it.
  UniqueFunction<void(EngineError, MessageBox)> result;
  // Upload progress of a media message, in order, one call at a time, never
  // from the task that holds the send lock, never after the result. May be
  // empty.
  MediaUploadProgress progress;
  // The host's own upload of a media file, in place of the object stores;
  // called from a strand of its own. Null: the object stores.
  MediaUploadHandler upload_handler;
};

namespace message {

// Checks and completes `message`; a refusal answers `callbacks.result` before
// this returns (no lock taken, nothing stored, no resend record). Otherwise
// starts the send task and returns. Sends of one kind are published in the
// order their prologues ran.
boost::asio::awaitable<void> send_message(std::shared_ptr<EngineContext> engine, MessageBox message,
                                          std::optional<SendMessageOption> option,
                                          SendCallbacks callbacks);

// The send as a function of the message alone, for the engine's own command
// messages (typing statuses, burn notices, resends): completes with Ok once
// the server accepted the message, else with the send's error; EngineDropped
// when the engine stops before the answer.
using MessageSendFunction = UniqueFunction<boost::asio::awaitable<Result<void>>(MessageBox)>;
[[nodiscard]] MessageSendFunction send_function(std::shared_ptr<EngineContext> engine);

// The same send, awaited in full: what send_function's calls run.
boost::asio::awaitable<Result<void>> send_and_wait(std::shared_ptr<EngineContext> engine,
                                                   MessageBox message);

// Callbacks for a send whose caller hears only its outcome, as a result:
// Ok once the server accepted the message, else the send's error.
[[nodiscard]] SendCallbacks outcome_callbacks(UniqueFunction<void(Result<void>)> done);

}  // namespace message
}  // namespace vlim
