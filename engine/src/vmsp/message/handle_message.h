#pragma once
// The engine's handling of messages by kind, around sending and receiving.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;
struct MessageBox;

class MessageHandler {
 public:
  // Completes and checks the media part of a message before it is stored
  // and sent (handle_message_send.cpp).
  static boost::asio::awaitable<Result<void>> handle_send_message(
      std::shared_ptr<EngineContext> engine, MessageBox& message);
};

}  // namespace vlim
