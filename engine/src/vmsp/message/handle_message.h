#pragma once
// The entry of command messages: a received one (realtime, pulled or from
// history) and the acknowledgement of one the user sent. Every receiving path
// hands its command messages here instead of storing or reporting them.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;
struct MessageBox;

class MessageHandler {
 public:
  // Applies a received command message. Success while no command kind is
  // acted on yet.
  static boost::asio::awaitable<Result<void>> handle_receive_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine);
  // Applies the server's acknowledgement of a command message the user sent.
  static boost::asio::awaitable<Result<void>> handle_send_cmd_message_ack(
      std::shared_ptr<EngineContext> engine, const MessageBox& message);
};

}  // namespace vlim
