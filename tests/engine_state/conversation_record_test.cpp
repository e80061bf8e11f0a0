/*
 * Checks the ways a Conversation gets built: from a wire message, from a stored message row, and
 * from a conversation row with or without its latest message. Each source fills a different subset
 * of the fields, so the tests also pin the values of fields it leaves alone, such as last_time.
 * One further test covers conversation identifiers as keys of a hash set. The rows are assembled
 * in memory by two small helpers, and the database fixture is there for the engine that from_db
 * takes.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/user_db_fixture.h"

namespace vlim {
namespace {

// Shared starting point for the wire cases; each copies it and replaces the flag, so the flag is
// the only part of the type that varies.
const MessageType kCounted{"VL:TxtMsg", MessageFlag::Count, false, false, false};
using test::kSent;

TEST(ConversationRecord, FromWireMessage) {
  struct Case {
    const char* name;
    std::int32_t type;
    const char* target;  // null: field absent
    // When empty, the setter is skipped. The first case expects one unread that way, so an absent
    // direction counts as received, just like 0.
    std::optional<std::int32_t> direction;
    MessageFlag flag;
    std::int64_t attr;
    ConversationType want_type;
    const char* want_target;
    std::int32_t want_unread;
    std::int32_t want_mention;
  };
  // The key depends on the type: the private case ignores its target "me" and takes the sender
  // "u1", while a group keeps its own target, even an absent one, which reads as empty. Type 99
  // falls back to the sender although "g" is set. Unread becomes 1 only for a received message
  // whose flag is Count.
  const Case cases[] = {
      {"private: keyed by the sender", 1, "me", std::nullopt, MessageFlag::Count, 0,
       ConversationType::Private, "u1", 1, 0},
      {"group without a target", 3, nullptr, 0, MessageFlag::Count, 0, ConversationType::Group, "",
       1, 0},
      {"ultra group by its target", 10, "ug", 0, MessageFlag::Count, 0,
       ConversationType::UltraGroup, "ug", 1, 0},
      {"own message counts nothing", 3, "g", 1, MessageFlag::Count, 64, ConversationType::Group,
       "g", 0, 0},
      {"stored but not counted kind", 1, nullptr, 0, MessageFlag::Save, 0,
       ConversationType::Private, "u1", 0, 0},
      {"received mention", 3, "g", std::nullopt, MessageFlag::Count, 64 | 16,
       ConversationType::Group, "g", 1, 1},
      {"unknown type: keyed by the sender", 99, "g", 0, MessageFlag::Count, 0,
       ConversationType::not_supported_yet(99), "u1", 1, 0},
  };
  for (const auto& c : cases) {
    pb::PbMessage m;
    m.set_sender_id("u1");
    m.set_conversation_type(c.type);
    // Skipping the setter leaves the field truly absent, which the group case without a target
    // relies on.
    if (c.target) m.set_target_id(c.target);
    m.set_object_name("VL:TxtMsg");
    m.set_content("{}");
    m.set_send_time(kSent);
    m.set_attr_status(c.attr);
    if (c.direction) m.set_direction(*c.direction);
    m.set_channel_id("ch");
    MessageType type = kCounted;
    type.flag = c.flag;
    const auto conv = Conversation::from_pb(m, type);
    EXPECT_EQ(conv.conv_type, c.want_type) << c.name;
    EXPECT_EQ(conv.target_id, c.want_target) << c.name;
    EXPECT_EQ(conv.channel_id, "ch") << c.name;
    EXPECT_EQ(conv.latest_sent_time, kSent) << c.name;
    EXPECT_EQ(conv.unread_count, c.want_unread) << c.name;
    EXPECT_EQ(conv.mention_count, c.want_mention) << c.name;
    // A wire message leaves these three fields at their defaults, whereas a stored row sets
    // last_time to 1.
    EXPECT_EQ(conv.last_time, 0) << c.name;
    EXPECT_EQ(conv.latest_received_time, 0) << c.name;
    EXPECT_TRUE(conv.latest_object_name.empty()) << c.name;
  }
}

TEST(ConversationRecord, IdentifiersAsKeys) {
  using Id = ConversationIdentifier;
  const auto a = Id::new_(ConversationType::Group, "g", "");
  const auto b = Id::new_(ConversationType::Group, "g", "ch");
  const auto unknown5 = Id::new_(ConversationType::not_supported_yet(5), "g", "");
  const auto unknown6 = Id::new_(ConversationType::not_supported_yet(6), "g", "");
  EXPECT_NE(a, b);
  // Unsupported types compare by the number they carry, so 5 and 6 stay separate conversations.
  EXPECT_NE(unknown5, unknown6);
  EXPECT_EQ(unknown5, Id::new_(ConversationType::not_supported_yet(5), "g", ""));
  // Equal keys must hash equally, or the set below could hold one conversation twice.
  EXPECT_EQ(
      ConversationIdentifierHash{}(unknown5),
      ConversationIdentifierHash{}(Id::new_(ConversationType::not_supported_yet(5), "g", "")));
  // Five initialisers with `a` given twice leave four entries.
  std::unordered_set<Id, ConversationIdentifierHash> set{a, b, unknown5, unknown6, a};
  EXPECT_EQ(set.size(), 4u);
}

// Converts a message to its row form without inserting it, so the caller picks the id. A failed
// conversion throws from value() and fails the test.
TableMessage stored_row(const MessageBox& m, std::int64_t id) {
  auto row = TableMessage::try_from(m).value();
  row.id = id;
  return row;
}

TEST(ConversationRecord, FromStoredMessageRow) {
  auto m = test::text_message("peer", "hi");
  m.sender_id = "peer";
  m.sent_time = kSent;
  // Differs from the sent time so that mixing up the two timestamps would show.
  m.received_time = kSent + 5;
  m.channel_id = "ch";
  const auto row = stored_row(m, 42);
  const auto conv = Conversation::from(row);
  EXPECT_EQ(conv.conv_type, ConversationType::Private);
  EXPECT_EQ(conv.target_id, "peer");
  EXPECT_EQ(conv.channel_id, "ch");
  EXPECT_EQ(conv.latest_msg_id, 42);
  EXPECT_EQ(conv.latest_object_name, "VL:TxtMsg");
  EXPECT_EQ(conv.latest_sender_id, "peer");
  EXPECT_EQ(conv.latest_content, *row.content);
  EXPECT_EQ(conv.latest_sent_time, kSent);
  EXPECT_EQ(conv.latest_received_time, kSent + 5);
  // The result is 1 rather than either message time, and the bare row below gives 1 as well.
  EXPECT_EQ(conv.last_time, 1);
  EXPECT_EQ(conv.unread_count, 0);

  // Absent texts read as empty.
  TableMessage bare;
  bare.conv_type = 3;
  bare.target_id = "g";
  const auto empty = Conversation::from(bare);
  EXPECT_EQ(empty.conv_type, ConversationType::Group);
  EXPECT_TRUE(empty.channel_id.empty());
  EXPECT_TRUE(empty.latest_object_name.empty());
  EXPECT_TRUE(empty.latest_content.empty());
  EXPECT_EQ(empty.last_time, 1);
}

// The numbers differ from one another, so a value copied into the wrong field fails a check. The
// text columns are optional, and a later test resets them.
TableConversation conversation_row() {
  TableConversation row;
  row.conv_type = 3;
  row.target_id = "g";
  row.channel_id = "ch";
  row.title = "Team";
  row.portrait_url = "https://p/1.png";
  row.draft = "draft";
  row.unread_count = 7;
  row.mention_count = 2;
  row.mention_me_count = 1;
  row.is_top = true;
  row.last_time = kSent + 9;
  row.latest_msg_id = 42;
  row.mute_level = 4;
  return row;
}

TEST(ConversationRecord, FromConversationRowWithLatestMessage) {
  test::TestUserDb t{{.encrypted = false}};
  auto m = test::text_message("g", "hi");
  m.conv_type = ConversationType::Group;
  m.sender_id = "u2";
  m.sent_time = kSent;
  m.received_time = kSent + 3;
  // Id 41 differs from the 42 in the conversation row, which lets the check on latest_msg_id tell
  // the two sources apart.
  const auto row = stored_row(m, 41);
  const auto conv = Conversation::from_db(*t.engine, conversation_row(), row, 12);
  EXPECT_EQ(conv.conv_type, ConversationType::Group);
  EXPECT_EQ(conv.target_id, "g");
  EXPECT_EQ(conv.channel_id, "ch");
  EXPECT_EQ(conv.conversation_title, "Team");
  EXPECT_EQ(conv.portrait_url, "https://p/1.png");
  EXPECT_EQ(conv.draft, "draft");
  EXPECT_EQ(conv.unread_count, 7);
  EXPECT_EQ(conv.mention_count, 2);
  EXPECT_EQ(conv.mention_me_count, 1);
  EXPECT_TRUE(conv.is_top);
  EXPECT_EQ(conv.last_time, kSent + 9);
  EXPECT_EQ(conv.mute_level.to_i32(), 4);
  // The last argument of from_db is carried through unchanged.
  EXPECT_EQ(conv.query_extra, 12u);
  // The latest message's summary; its id comes from the conversation row.
  EXPECT_EQ(conv.latest_msg_id, 42);
  EXPECT_EQ(conv.latest_object_name, "VL:TxtMsg");
  EXPECT_EQ(conv.latest_sender_id, "u2");
  EXPECT_EQ(conv.latest_content, m.content.content().encode().value());
  EXPECT_EQ(conv.latest_sent_time, kSent);
  EXPECT_EQ(conv.latest_received_time, kSent + 3);

  // Content text that is not JSON comes back as stored.
  auto unreadable = row;
  // Text that cannot be parsed must neither fail the conversion nor be lost.
  unreadable.content = "not json";
  EXPECT_EQ(Conversation::from_db(*t.engine, conversation_row(), unreadable, 0).latest_content,
            "not json");
}

TEST(ConversationRecord, FromConversationRowWithoutLatestMessage) {
  test::TestUserDb t{{.encrypted = false}};
  auto row = conversation_row();
  // Empties the optional columns; each must come out as an empty string.
  row.title.reset();
  row.portrait_url.reset();
  row.draft.reset();
  const auto conv = Conversation::from_db(*t.engine, row, std::nullopt, 0);
  EXPECT_TRUE(conv.conversation_title.empty());
  EXPECT_TRUE(conv.portrait_url.empty());
  EXPECT_TRUE(conv.draft.empty());
  // The empty default message stands in; the id is still the row's.
  EXPECT_EQ(conv.latest_msg_id, 42);
  EXPECT_EQ(conv.latest_object_name, "default");
  EXPECT_TRUE(conv.latest_sender_id.empty());
  EXPECT_TRUE(conv.latest_content.empty());
  EXPECT_EQ(conv.latest_sent_time, 0);
  EXPECT_EQ(conv.latest_received_time, 0);

  // Stored levels 3 and 7 read back as 0, while -1 and 5 are kept, as 4 is in the previous test.
  for (const auto& [stored, want] :
       std::vector<std::pair<std::int32_t, std::int32_t>>{{3, 0}, {7, 0}, {-1, -1}, {5, 5}}) {
    row.mute_level = stored;
    EXPECT_EQ(Conversation::from_db(*t.engine, row, std::nullopt, 0).mute_level.to_i32(), want)
        << stored;
  }
}

}  // namespace
}  // namespace vlim
