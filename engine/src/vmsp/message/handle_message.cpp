/*
 * Routes a received command message to its handler through a constant table that pairs object
 * names with static member functions. The lookup gives a function pointer or null, and the
 * dispatcher turns null into success, so an unknown command is skipped instead of failing its
 * caller. A new command needs its own row in the table and a larger array size.
 */
#include "engine/src/vmsp/message/handle_message.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

namespace {

// Compared in this order; the first exact match wins.
constexpr std::array<std::pair<std::string_view, MessageHandler::Branch>, 16> kCmdBranches{{
    {"VL:TypSts", &MessageHandler::handle_typing_status_message},
    {"VL:BurnNoticeMsg", &MessageHandler::handle_burn_notice_message},
    {"VL:Delivered", &MessageHandler::handle_delivered_message},
    {"VL:RcCmd", &MessageHandler::handle_recall_message},
    {"VL:InterceptMsg", &MessageHandler::handle_block_message},
    {"VL:LogCmdMsg", &MessageHandler::handle_log_cmd_message},
    {"VL:ChrmMemChange", &MessageHandler::handle_chatroom_member_changed_cmd_message},
    {"VL:ChrmBanMsg", &MessageHandler::handle_chatroom_member_ban_cmd_message},
    {"VL:ChrmBlockMsg", &MessageHandler::handle_chatroom_member_blocked_cmd_message},
    {"VL:ChrmSyncMsg", &MessageHandler::handle_chatroom_multi_client_sync_cmd_message},
    {"VL:MsgExMsg", &MessageHandler::handle_message_expansion_message},
    {"VL:SRSMsg", &MessageHandler::handle_sync_read_status_message},
    {"VL:ReadNtf", &MessageHandler::handle_read_receipt_message},
    {"VL:RRReqMsg", &MessageHandler::handle_read_receipt_request_message},
    {"VL:RRRspMsg", &MessageHandler::handle_read_receipt_response_message},
    {"VL:RRMsg", &MessageHandler::handle_group_read_receipt_v2_message},
}};

}  // namespace

MessageHandler::Branch MessageHandler::find_cmd_branch(std::string_view object_name) noexcept {
  for (const auto& [name, branch] : kCmdBranches) {
    // "VL:RcCmd" matches at the fourth row after three misses; "VL:RcCmd2" or "vl:rccmd" matches
    // none and ends in the null below.
    if (name == object_name) return branch;
  }
  return nullptr;
}

boost::asio::awaitable<Result<void>> MessageHandler::handle_receive_cmd_message(
    const MessageBox& message, std::shared_ptr<EngineContext> engine,
    std::shared_ptr<UserLogin> login) {
  const Branch branch = find_cmd_branch(message.content.msg_type().object_name);
  if (branch == nullptr) co_return Result<void>{};
  // The branch holds `message` by reference across its suspensions, so the caller's object must
  // outlive this await.
  co_return co_await branch(message, std::move(engine), std::move(login));
}

}  // namespace vlim
