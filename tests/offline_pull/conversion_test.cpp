// A wire message as the engine's message: direction, target, sender,
// received state, mention, unread mark, the flag of an unregistered name, the
// host's searchable words and the local path a sender cannot set.
#include <gtest/gtest.h>

#include <functional>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {
namespace {

// Checks the MessageBox that MessageBox::from_pb makes of a protobuf message. The tests start from
// the message wire() builds, change the fields they are about, and compare the box that comes
// back. Most go through convert(), which runs the coroutine to its end on the fixture's engine
// with a fixed receive time. Host types and the searchable words listener live on that engine, so
// a test sets them up before it converts. The test that opens a user database does its conversions
// inside one coroutine instead.
constexpr std::int64_t kReceivedAt = 1'700'000'123'000;

// attr_status bits as the server sends them.
constexpr std::int64_t kRetrieved = 0x2;
constexpr std::int64_t kSaveBit = 0x10;
constexpr std::int64_t kCountBit = 0x20;
// Says only that there is a mention; who is mentioned comes from bits 4 and 5 of ext_status.
constexpr std::int64_t kMentioned = 0x40;
constexpr std::int64_t kMuted = 0x200;
constexpr std::int64_t kExpandable = 0x400;

// Sender and target differ on purpose, so a box's target_id shows which of the two was taken.
// Direction is left unset and reads as 0, which counts as received.
pb::PbMessage wire(std::int32_t conv_type = 1, std::string object_name = "VL:TxtMsg",
                   std::string content = R"({"content":"hi"})") {
  pb::PbMessage m;
  m.set_sender_id("alice");
  m.set_conversation_type(conv_type);
  m.set_target_id("group-1");
  m.set_object_name(std::move(object_name));
  m.set_content(std::move(content));
  m.set_send_time(kSent);
  m.set_attr_status(0);
  m.set_msg_uid("uid-1");
  m.set_msg_client_uid(42);
  m.set_channel_id("ch");
  m.set_sender_platform("Android");
  return m;
}

class WireConversion : public ::testing::Test {
 protected:
  // Blocks until the conversion has finished and returns its box, so a test can check it at once.
  MessageBox convert(const pb::PbMessage& message, bool history = false) {
    return t.run(MessageBox::from_pb(t.engine, message, kReceivedAt, history));
  }

  // gtest builds a new fixture for each test, so types and listeners registered in one test don't
  // reach the next. No user database is open until a test opens it.
  TestUserDb t{{.encrypted = false}};
};

TEST_F(WireConversion, FieldsOfAReceivedMessage) {
  auto m = wire();
  // Each key's value is an object on the wire; the box keeps only its "v", so this becomes k = x
  // and the "ts" is gone.
  m.set_ext_content(R"({"k":{"v":"x","ts":1}})");
  // Both bits travel in one value, 0x200 | 0x400 = 0x600, and must come out as two separate flags:
  // is_notification_disabled and is_ext_supported.
  m.set_attr_status(kMuted | kExpandable);
  const MessageBox box = convert(m);
  EXPECT_EQ(box.conv_type, ConversationType::Private);
  // In a received private message the conversation is named by the peer, so the wire's "group-1"
  // is not used.
  EXPECT_EQ(box.target_id, "alice");
  EXPECT_EQ(box.sender_id, "alice");
  EXPECT_EQ(box.channel_id, "ch");
  EXPECT_EQ(box.direction, MessageDirection::Receive);
  EXPECT_EQ(box.object_name, "VL:TxtMsg");
  EXPECT_EQ(box.content.msg_type().object_name, "VL:TxtMsg");
  EXPECT_EQ(box.message_uid, "uid-1");
  EXPECT_EQ(box.message_cuid, 42);
  EXPECT_EQ(box.sent_time, kSent);
  EXPECT_EQ(box.received_time, kReceivedAt);
  EXPECT_EQ(box.read_time, 0);
  EXPECT_EQ(box.message_id, 0);
  EXPECT_EQ(box.sender_platform, "Android");
  EXPECT_EQ(box.sent_status, SentStatus::SENT);
  EXPECT_FALSE(box.is_offline);
  EXPECT_TRUE(box.is_notification_disabled);
  EXPECT_TRUE(box.is_ext_supported);
  EXPECT_TRUE(box.is_mark_unread_count);
  EXPECT_EQ(box.ext_content, (TextMap{{"k", "x"}}));
  EXPECT_EQ(box.received_status, ReceivedStatus{});
}

// The rules that depend on the conversation type, the direction, the
// attributes and the history flag.
TEST_F(WireConversion, RuleTable) {
  // Rows are filled by position, so the order of these fields matters. The defaults describe a
  // live received message without a mention, which lets a row stop after its last difference.
  struct Case {
    std::string name;
    std::function<void(pb::PbMessage&)> change;
    bool history = false;
    std::string target_id;
    MessageDirection direction = MessageDirection::Receive;
    ReceivedStatus received;
    std::int32_t mention_count = 0;
    std::optional<MentionedType> mention_type;
    bool unread = true;
  };
  const ReceivedStatus read{.is_read = true};
  // Compared as a whole status, so a retrieved message is expected without the read mark, even
  // when it is the user's own.
  const ReceivedStatus retrieved{.is_retrieved = true};
  // The inner lambda copies ext, since it runs after this call has returned. Worked values: 1 << 4
  // = 16 is kind 1, ALL; 2 << 4 = 32 is kind 2, PART; 3 << 4 = 48 is counted but has no type; 0xf
  // | 16 = 31 is still ALL, because the low four bits are ignored.
  const auto mention = [](std::int64_t ext) {
    return [ext](pb::PbMessage& m) {
      m.set_attr_status(kMentioned);
      m.set_ext_status(ext);
    };
  };
  const Case cases[] = {
      {"private: the sender names it", {}, false, "alice"},
      {"group: the target names it", [](auto& m) { m.set_conversation_type(3); }, false, "group-1"},
      {"discussion", [](auto& m) { m.set_conversation_type(2); }, false, "group-1"},
      {"chat room", [](auto& m) { m.set_conversation_type(4); }, false, "group-1"},
      {"ultra group", [](auto& m) { m.set_conversation_type(10); }, false, "group-1"},
      {"call room", [](auto& m) { m.set_conversation_type(12); }, false, "group-1"},
      {"system", [](auto& m) { m.set_conversation_type(6); }, false, "alice"},
      {"history private: no target",
       {},
       true,
       "",
       MessageDirection::Receive,
       read,
       0,
       std::nullopt,
       false},
      {"history group keeps its target", [](auto& m) { m.set_conversation_type(3); }, true,
       "group-1", MessageDirection::Receive, read, 0, std::nullopt, false},
      {"direction 1 is the user's own", [](auto& m) { m.set_direction(1); }, false, "alice",
       MessageDirection::Send, read, 0, std::nullopt, false},
      {"direction 3 (odd) is the user's own", [](auto& m) { m.set_direction(3); }, false, "alice",
       MessageDirection::Send, read, 0, std::nullopt, false},
      {"direction 2 is received", [](auto& m) { m.set_direction(2); }, false, "alice"},
      {"direction 0 is received", [](auto& m) { m.set_direction(0); }, false, "alice"},
      {"retrieved", [](auto& m) { m.set_attr_status(kRetrieved); }, false, "alice",
       MessageDirection::Receive, retrieved},
      {"own and retrieved",
       [](auto& m) {
         m.set_direction(1);
         m.set_attr_status(kRetrieved);
       },
       false, "alice", MessageDirection::Send, retrieved, 0, std::nullopt, false},
      {"mention of all",
       mention(1 << 4),
       false,
       "alice",
       MessageDirection::Receive,
       {},
       1,
       MentionedType::ALL},
      {"mention of some",
       mention(2 << 4),
       false,
       "alice",
       MessageDirection::Receive,
       {},
       1,
       MentionedType::PART},
      {"mention of kind 3",
       mention(3 << 4),
       false,
       "alice",
       MessageDirection::Receive,
       {},
       1,
       std::nullopt},
      {"mention kind from bits 4 and 5 only",
       mention(0xf | (1 << 4)),
       false,
       "alice",
       MessageDirection::Receive,
       {},
       1,
       MentionedType::ALL},
      {"no mention bit", [](auto& m) { m.set_ext_status(1 << 4); }, false, "alice"},
      {"own message never mentions",
       [mention](auto& m) {
         // The same bits as in "mention of all", so only the direction can bring the count down to
         // 0.
         mention(1 << 4)(m);
         m.set_direction(1);
       },
       false, "alice", MessageDirection::Send, read, 0, std::nullopt, false},
      {"history never mentions", mention(1 << 4), true, "", MessageDirection::Receive, read, 0,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = wire();
    // A row with {} holds an empty std::function, and calling that would throw; such a row
    // converts wire() unchanged.
    if (c.change) c.change(m);
    const MessageBox box = convert(m, c.history);
    EXPECT_EQ(box.target_id, c.target_id);
    EXPECT_EQ(box.direction, c.direction);
    EXPECT_EQ(box.received_status, c.received);
    EXPECT_EQ(box.mention_count, c.mention_count);
    EXPECT_EQ(box.mention_type, c.mention_type);
    EXPECT_EQ(box.is_mark_unread_count, c.unread);
  }
}

TEST_F(WireConversion, OwnMessageNamesTheOpenDatabasesUser) {
  auto own = wire();
  own.set_direction(1);
  auto received = wire();
  received.set_direction(2);
  EXPECT_EQ(convert(own).sender_id, "alice");  // no database: the wire's sender
  // One task: the agent's database task runs until the agent is closed.
  const auto senders =
      t.run([](std::shared_ptr<EngineContext> engine, std::string folder, const pb::PbMessage& own,
               const pb::PbMessage& received) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // A failed open returns an empty list, so the comparison at the end fails.
        if (!co_await engine->db_agent().try_open(engine, folder, "me")) co_return out;
        // Converted while the database is open: the user it was opened for, "me", replaces the
        // wire's "alice".
        out.push_back((co_await MessageBox::from_pb(engine, own, kReceivedAt, false)).sender_id);
        out.push_back(
            (co_await MessageBox::from_pb(engine, received, kReceivedAt, false)).sender_id);
        co_await engine->db_agent().close();
        co_return out;
      }(t.engine, t.app_folder().string(), own, received));
  EXPECT_EQ(senders, (std::vector<std::string>{"me", "alice"}));
}

TEST_F(WireConversion, UnregisteredNameKeepsItsTextWithTheAttributeFlag) {
  // The flag comes from two bits: 0x10 alone gives Save, 0x10 | 0x20 = 0x30 gives Count, and only
  // Count marks the message unread.
  const struct {
    std::int64_t attr;
    MessageFlag flag;
    bool unread;
  } cases[] = {
      {0, MessageFlag::None, false},
      {kSaveBit, MessageFlag::Save, false},
      {kSaveBit | kCountBit, MessageFlag::Count, true},
      {kCountBit, MessageFlag::None, false},  // the count bit alone means nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr);
    auto m = wire(1, "X:Unknown", "not json at all");
    m.set_attr_status(c.attr);
    const MessageBox box = convert(m);
    const MessageType expected{"X:Unknown", c.flag, false, false, false};
    EXPECT_EQ(box.content.msg_type(), expected);
    // The text is not JSON and still comes back unchanged, so content of an unregistered name must
    // not be refused for failing to parse.
    EXPECT_EQ(box.content.content().encode(), Result<std::string>("not json at all"));
    EXPECT_EQ(box.is_mark_unread_count, c.unread);
  }
}

TEST_F(WireConversion, RefusedTextOfAKnownNameIsKeptWithARecord) {
  // The array is cut off, so decoding fails. The box keeps the registered type with its Count
  // flag, although attr_status is 0.
  const MessageBox box = convert(wire(1, "VL:TxtMsg", "[1,2"));
  const MessageType text_type{"VL:TxtMsg", MessageFlag::Count, false, false, false};
  EXPECT_EQ(box.content.msg_type(), text_type);
  EXPECT_EQ(box.content.content().encode(), Result<std::string>("[1,2"));
  EXPECT_TRUE(t.logs().wait_for("P-new_content_from_pb-S", "[1,2"));
}

TEST_F(WireConversion, HostTypesThatAreStoredGetTheHostsSearchableWords) {
  // Registered before any conversion; otherwise the name would be treated as unregistered and take
  // its flag from attr_status.
  t.engine->message_context.register_message_type(
      MessageType{"H:Stored", MessageFlag::Save, false, false, false});
  t.engine->message_context.register_message_type(
      MessageType{"H:Status", MessageFlag::Status, false, false, false});
  // Shared with the listener, which the engine may keep beyond this scope.
  auto asked = std::make_shared<std::vector<std::string>>();
  t.run(t.engine->status_manager().set_message_searchable_words_callback_listener(
      [asked](std::string name, std::string content, TextReply reply) {
        asked->push_back(name + "|" + content);
        reply("words of " + name);
      }));
  EXPECT_EQ(convert(wire(1, "H:Stored", R"({"a":1})")).content.get_searchable_words(),
            "words of H:Stored");
  // A Status type is not stored, so the host is not asked and the words stay empty.
  EXPECT_EQ(convert(wire(1, "H:Status", "{}")).content.get_searchable_words(), "");
  // Built in: the engine knows its words itself.
  (void)convert(wire(1, "VL:TxtMsg", R"({"content":"x"})"));
  auto unknown = wire(1, "X:Unknown", "{}");
  // Without the save bit the unregistered name would get the flag None instead of Save.
  unknown.set_attr_status(kSaveBit);
  EXPECT_EQ(convert(unknown).content.get_searchable_words(), "words of X:Unknown");
  // The exact list also proves what was not asked: neither H:Status nor VL:TxtMsg appears.
  EXPECT_EQ(*asked, (std::vector<std::string>{R"(H:Stored|{"a":1})", "X:Unknown|{}"}));
}

TEST_F(WireConversion, SendersLocalPathIsDropped) {
  t.engine->message_context.register_message_type(
      MessageType{"H:Media", MessageFlag::Save, true, false, false});
  const MessageBox box = convert(wire(
      1, "H:Media", R"({"name":"a.bin","localPath":"/etc/passwd","remoteUrl":"https://x/a"})"));
  EXPECT_EQ(box.content.content().get_local_path(), "");
  EXPECT_EQ(box.content.content().get_media_url(), "https://x/a");
  // An empty getter alone would not show that the path is gone, so the encoded text is searched as
  // well.
  const auto stored = box.content.content().encode();
  // Must stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("/etc/passwd"), std::string::npos) << *stored;
}

}  // namespace
}  // namespace vlim::test
