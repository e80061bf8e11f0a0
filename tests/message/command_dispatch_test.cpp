/*
 * Checks two lookups that need no engine, database or server: the one that picks a handler for a
 * command message by name, and the validation of a conversation's type, target and channel. Each
 * test walks a table of inputs with their wanted outcomes, and the streamed text tells which row
 * failed.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "engine/src/module/param_checker/param_checker.h"
#include "engine/src/vmsp/message/handle_message.h"

namespace vlim {
namespace {

using Kind = ConversationType::Kind;

TEST(CommandDispatch, NamesMatchExactlyInTableOrder) {
  using H = MessageHandler;
  struct Case {
    const char* name;
    // Null means the name has no handler, so hits and misses go through the same comparison.
    MessageHandler::Branch branch;
  };
  const Case cases[] = {
      {"VL:TypSts", &H::handle_typing_status_message},
      {"VL:RRMsg", &H::handle_group_read_receipt_v2_message},
      {"VL:RRReqMsg", &H::handle_read_receipt_request_message},
      {"VL:RRRspMsg", &H::handle_read_receipt_response_message},
      {"VL:RcCmd", &H::handle_recall_message},
      {"VL:MsgExMsg", &H::handle_message_expansion_message},
      {"VL:ChrmSyncMsg", &H::handle_chatroom_multi_client_sync_cmd_message},
      // No branch: another case, a prefix, a trailing byte, a known kind that
      // is not a command handled here, the empty name.
      {"vl:typsts", nullptr},
      {"VL:RR", nullptr},
      {"VL:TypSts ", nullptr},
      {"VL:chrmKVNotiMsg", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H::find_cmd_branch(c.name), c.branch) << c.name;
  }
}

TEST(ParamChecker, CommonParams) {
  const std::string id64(64, 'a');
  // Refused below although it is only 22 characters: the target's limit of 64 counts bytes.
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "\xe4\xb8\xad";  // 66 bytes, 22 characters
    return s;
  }();
  struct Case {
    ConversationType type;
    std::string target;
    std::string channel;
    // Types ruled out for this call: the same list lets Group pass and refuses Chatroom.
    std::initializer_list<Kind> refused;
    std::optional<EngineError> want;
  };
  // The rows sit on both sides of each limit: a target of 64 bytes passes and 65 fails, a channel
  // of 20 passes and 21 fails. An empty channel passes, an empty target does not.
  const Case cases[] = {
      {Kind::Private, id64, std::string(20, 'c'), {}, std::nullopt},
      {Kind::Group, "g", "", {Kind::UltraGroup, Kind::Chatroom}, std::nullopt},
      {Kind::Chatroom, "r", "", {Kind::UltraGroup, Kind::Chatroom},
       EngineError::InvalidArgumentConversationType},
      {ConversationType::not_supported_yet(13), "t", "", {},
       EngineError::InvalidArgumentConversationType},
      {Kind::Private, id64 + "a", "", {}, EngineError::InvalidArgumentTargetId},
      {Kind::Private, "", "", {}, EngineError::InvalidArgumentTargetId},
      {Kind::Private, three_byte_chars, "", {}, EngineError::InvalidArgumentTargetId},
      {Kind::Private, "t", std::string(21, 'c'), {}, EngineError::InvalidArgumentChannelId},
  };
  for (const auto& c : cases) {
    const auto got = param_checker::check_common_params(c.type, c.target, c.channel, c.refused);
    if (c.want) {
      // Must stop the test here, since error() may be read only from a failed result.
      ASSERT_FALSE(got) << c.type.to_string() << " " << c.target.size();
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got) << c.type.to_string() << " " << c.target.size();
    }
  }
}

}  // namespace
}  // namespace vlim
