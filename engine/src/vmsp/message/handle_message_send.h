#pragma once
// The preparation of a message's content before it is stored and sent: the
// built-in media kinds get their missing fields, copies, thumbnail and
// limits checked by their own preparations; a host's media kind gets its
// file name. Contents that are not media pass unchanged.
//
// MessageHandler::handle_send_message (handle_message.h) is the entry; the
// send task calls it under its send lock, with the message it is about to
// store. The content is changed in place, and what was done before a failure
// stays (a derived name, a copied file).
//
// Failures: InvalidArgumentMessageContent when the content is not of the
// kind its object name promises; each kind's preparation's own errors.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {

// The built-in kinds by object name: image, file, high-quality voice, voice,
// GIF and short video; any other built-in name passes.
boost::asio::awaitable<Result<void>> handle_send_inner_message(const EngineContext& engine,
                                                               std::string_view object_name,
                                                               MessageBox& message);

}  // namespace vlim
