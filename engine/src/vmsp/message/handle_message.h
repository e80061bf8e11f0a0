#pragma once
// The engine's handling of messages by kind, around sending and receiving.
// Command messages: every receiving path (realtime, pulled or from history)
// hands its received ones here instead of storing or reporting them, and the
// acknowledgement of one the user sent comes here too.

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
  // Completes and checks the media part of a message before it is stored
  // and sent (handle_message_send.cpp).
  static boost::asio::awaitable<Result<void>> handle_send_message(
      std::shared_ptr<EngineContext> engine, MessageBox& message);
};

}  // namespace vlim
