#pragma once
// The engine's handling of messages by kind, around sending and receiving.
// Command messages: every receiving path (realtime, pulled or from history)
// hands its received ones here instead of storing or reporting them, and the
// acknowledgement of one the user sent comes here too.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

class EngineContext;
class UserLogin;
struct MessageBox;

class MessageHandler {
 public:
  // Applies a received command message: picks the branch by the content's
  // object name (exact bytes; the message box's own name is not consulted)
  // and gives that branch's result unchanged. A name without a branch is a
  // success without effect. Reads no store and takes no lock of its own.
  // What it writes goes only to the files of `login`, the login the command
  // came in, while it lasts (ConnectionClosed once it has ended); for none
  // (a command of no link), to whichever files are open.
  static boost::asio::awaitable<Result<void>> handle_receive_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login = nullptr);
  // Applies the server's acknowledgement of a command message the user sent,
  // in the files of `login`, the login it was sent in, while it lasts: a
  // command with a local change gives ConnectionClosed once that login has
  // ended (or for none), and the store's error when its write fails.
  static boost::asio::awaitable<Result<void>> handle_send_cmd_message_ack(
      std::shared_ptr<EngineContext> engine, const MessageBox& message,
      std::shared_ptr<UserLogin> login);
  // Whether the acknowledgement of `message`, sent by the user, changes the
  // store (handle_send_cmd_message_ack writes something for it).
  [[nodiscard]] static bool send_cmd_ack_changes_store(const MessageBox& message);
  // Completes and checks the media part of a message before it is stored
  // and sent (handle_message_send.cpp).
  static boost::asio::awaitable<Result<void>> handle_send_message(
      std::shared_ptr<EngineContext> engine, MessageBox& message);

  // The branches of the received-command dispatch, one family per file
  // (handle_message_<family>.cpp). Each takes the received message, borrowed
  // for the call, the engine and the login it came in.
  using Branch = boost::asio::awaitable<Result<void>> (*)(const MessageBox&,
                                                          std::shared_ptr<EngineContext>,
                                                          std::shared_ptr<UserLogin>);
  // "VL:TypSts" (handle_message_typing.cpp)
  static boost::asio::awaitable<Result<void>> handle_typing_status_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:BurnNoticeMsg" (handle_message_burn.cpp)
  static boost::asio::awaitable<Result<void>> handle_burn_notice_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:Delivered" (handle_message_delivery.cpp)
  static boost::asio::awaitable<Result<void>> handle_delivered_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:RcCmd" (handle_message_recall.cpp)
  static boost::asio::awaitable<Result<void>> handle_recall_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:InterceptMsg" (handle_message_block.cpp)
  static boost::asio::awaitable<Result<void>> handle_block_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:LogCmdMsg" (handle_message_log_cmd.cpp)
  static boost::asio::awaitable<Result<void>> handle_log_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:ChrmMemChange", "VL:ChrmBanMsg", "VL:ChrmBlockMsg", "VL:ChrmSyncMsg"
  // (handle_message_chatroom.cpp)
  static boost::asio::awaitable<Result<void>> handle_chatroom_member_changed_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_chatroom_member_ban_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_chatroom_member_blocked_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_chatroom_multi_client_sync_cmd_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:MsgExMsg" (handle_message_expansion.cpp)
  static boost::asio::awaitable<Result<void>> handle_message_expansion_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  // "VL:SRSMsg", "VL:ReadNtf", "VL:RRReqMsg", "VL:RRRspMsg", "VL:RRMsg"
  // (handle_message_receipt.cpp)
  static boost::asio::awaitable<Result<void>> handle_sync_read_status_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_read_receipt_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_read_receipt_request_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_read_receipt_response_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);
  static boost::asio::awaitable<Result<void>> handle_group_read_receipt_v2_message(
      const MessageBox& message, std::shared_ptr<EngineContext> engine,
      std::shared_ptr<UserLogin> login);

  // The branch for a content object name, or null when none is taken.
  [[nodiscard]] static Branch find_cmd_branch(std::string_view object_name) noexcept;
};

}  // namespace vlim
