// Expansion commands through the received-command dispatch and through the
// acknowledgement of the user's own command, on a real user database with
// recording expansion listeners. (The choice among "clear", "del" and "put",
// the second look-up and the refusals of the change itself are tested with
// the expansion operations.)
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/message_expansion_message.h"
#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/handle_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/platform/async_test_util.h"
#include "tests/support/expansion_calls.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;

class ExpansionCommands {
 public:
  ExpansionCommands() {
    t.engine->timeouts.message_lookup_retry = 20ms;
    EXPECT_TRUE(rt.run(agent().try_open(t.engine, t.app_folder().string(), t.options().user_id)));
    rt.run(test::record_expansion_calls(*t.engine, calls));
  }
  ~ExpansionCommands() { rt.run(agent().close()); }

  DbAgent& agent() { return t.engine->db_agent(); }
  // The login the user's own commands are sent in.
  std::shared_ptr<UserLogin> login() { return rt.run(agent().login()); }

  // The user's sent text to `target` with server uid `uid` and the
  // expansion `map`.
  MessageBox store(std::string uid, TextMap map, std::string target = "peer") {
    auto m = test::text_message(std::move(target), "hi");
    m.message_uid = std::move(uid);
    m.is_ext_supported = true;
    m.ext_content = std::move(map);
    return rt.run(agent().for_host_call().insert_messages({m}, false, false)).value().at(0);
  }
  TextMap stored_map(const std::string& uid) {
    return rt.run(agent().for_host_call().get_message_by_uid(uid)).value().value().ext_content;
  }
  Result<void> dispatch(const MessageBox& command) {
    return rt.run(MessageHandler::handle_receive_cmd_message(command, t.engine));
  }
  Result<void> acknowledged(const MessageBox& own) {
    return rt.run(MessageHandler::handle_send_cmd_message_ack(t.engine, own, login()));
  }

  // Before the engine: its pool's jobs report to the runtime when they end.
  testing::Runtime rt{2};
  test::TestUserDb t{{.encrypted = false, .builtin_types = true}};
  std::shared_ptr<test::ExpansionCalls> calls = std::make_shared<test::ExpansionCalls>();
};

// A command message of the private conversation with `target`.
MessageBox carrying(MessageContent content, std::string target = "peer") {
  auto m = MessageBox::new_(ConversationType::Private, std::move(target), "", std::move(content));
  m.direction = MessageDirection::Receive;
  m.sender_id = "peer";
  return m;
}

MessageBox expansion(std::string_view json, std::string target = "peer") {
  return carrying(MessageExpansionMessage::from_json(json).value().into_message_content(),
                  std::move(target));
}

TEST(ExpansionCommand, ReceivedChangeActsInItsOwnConversation) {
  ExpansionCommands e;
  e.store("U1", {{"a", "1"}});
  ASSERT_TRUE(e.dispatch(expansion(R"({"mid":"U1","put":{"b":"2"}})")));
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"b", "2"}}));
  {
    std::lock_guard lock(e.calls->mutex);
    ASSERT_EQ(e.calls->updated.size(), 1u);
    EXPECT_EQ(e.calls->updated[0].first, (std::vector<MessageExpansionKvInfo>{{"b", "2"}}));
    // The message as it was before the change.
    EXPECT_EQ(e.calls->updated[0].second.ext_content, (TextMap{{"a", "1"}}));
  }

  // The same uid named from another conversation is a message not stored.
  EXPECT_EQ(e.dispatch(expansion(R"({"mid":"U1","clear":1})", "other")).error(),
            EngineError::InvalidArgumentMessageUid);
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(e.calls->count(), 1u);
}

TEST(ExpansionCommand, AnotherContentUnderTheExpansionName) {
  ExpansionCommands e;
  e.store("U1", {{"a", "1"}});
  const auto other =
      carrying(into_message_content(TextMessage{}, MessageExpansionMessage::get_msg_type()));
  EXPECT_EQ(e.dispatch(other).error(), EngineError::InvalidArgumentMessageContent);
  EXPECT_EQ(e.acknowledged(other).error(), EngineError::InvalidArgumentMessageContent);
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}}));
  EXPECT_EQ(e.calls->count(), 0u);
}

TEST(ExpansionCommand, AcknowledgedOwnCommandWritesItsCopySilently) {
  ExpansionCommands e;
  const auto target = e.store("U1", {{"a", "1"}});
  auto sent = MessageExpansionMessage::new_update("U1", {{"b", "2"}});
  auto copy = target;
  copy.add_ext_content_map({{"b", "2"}});
  sent.source_msg = copy;
  auto own = carrying(std::move(sent).into_message_content());
  own.direction = MessageDirection::Send;
  ASSERT_TRUE(e.acknowledged(own));
  EXPECT_EQ(e.stored_map("U1"), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(e.calls->count(), 0u);

  // Any other acknowledged command is left alone: not even the database is
  // asked.
  e.rt.run(e.agent().close());
  const auto recall =
      carrying(RecallCommandMessage::new_("U1", ConversationType::Private, "peer", 1, std::nullopt)
                   .into_message_content());
  EXPECT_TRUE(e.acknowledged(recall));
  auto renamed = own;
  renamed.content.msg_type().object_name = "VL:MsgExMsgX";
  EXPECT_TRUE(e.acknowledged(renamed));
}

TEST(ExpansionCommand, AcknowledgedAndReceivedChangesOfOneMessageAreBothKept) {
  ExpansionCommands e;
  e.store("U1", {});
  TextMap expected;
  for (int round = 0; round < 20; ++round) {
    const std::string own_key = "own" + std::to_string(round);
    const std::string peer_key = "peer" + std::to_string(round);
    auto own = carrying(
        MessageExpansionMessage::new_update("U1", {{own_key, "1"}}).into_message_content());
    own.direction = MessageDirection::Send;
    const auto received = expansion(R"({"mid":"U1","put":{")" + peer_key + R"(":"2"}})");
    auto acked =
        e.rt.start(MessageHandler::handle_send_cmd_message_ack(e.t.engine, own, e.login()));
    auto applied = e.rt.start(MessageHandler::handle_receive_cmd_message(received, e.t.engine));
    ASSERT_EQ(acked.wait_for(testing::kDeadline), std::future_status::ready);
    ASSERT_EQ(applied.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_TRUE(acked.get());
    EXPECT_TRUE(applied.get());
    const auto kept = e.stored_map("U1");
    EXPECT_TRUE(kept.contains(own_key) && kept.contains(peer_key)) << "round " << round;
    expected.insert_or_assign(own_key, "1");
    expected.insert_or_assign(peer_key, "2");
  }
  EXPECT_EQ(e.stored_map("U1"), expected);
}

}  // namespace
}  // namespace vlim
