// The in-memory message: defaults, deep copy, the expansion map and its JSON
// text, and the swap of the content for a recall notice.

#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/recall_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {
namespace {

// Wraps a plain text in a TextMessage and gives it the type under which a box holds it. The tests
// below build their boxes from this, so the content they encode, copy or replace is a real one and
// not a stub.
MessageContent text_content(std::string text) {
  TextMessage m;
  m.content = std::move(text);
  return into_message_content(std::move(m),
                              MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false});
}

// Conversation type, target, channel and content are left out on purpose: these are what new_
// takes as arguments, so they differ between the two ways of making a box.
void expect_defaults_besides_conversation(const MessageBox& m) {
  EXPECT_EQ(m.message_id, 0);
  EXPECT_EQ(m.direction, MessageDirection::Send);
  EXPECT_EQ(m.sent_status, SentStatus::SENT);
  EXPECT_EQ(m.received_status, ReceivedStatus{});
  EXPECT_EQ(m.message_cuid, 0);
  EXPECT_FALSE(m.read_receipt_info);
  EXPECT_FALSE(m.read_receipt_info_v2);
  EXPECT_FALSE(m.push_config);
  EXPECT_TRUE(m.ext_content.empty());
  EXPECT_FALSE(m.mention_type);
  EXPECT_EQ(m.object_name, "");
}

TEST(MessageBoxTest, DefaultAndNewDifferOnlyInWhatNewTakes) {
  const MessageBox d;
  EXPECT_EQ(d.conv_type, ConversationType::not_supported_yet(0));
  // The braced MessageType stands in its own parentheses because the preprocessor would otherwise
  // split it at its commas into extra macro arguments.
  EXPECT_EQ(d.content.msg_type(), (MessageType{"default", MessageFlag::None, false, false, false}));
  EXPECT_FALSE(d.content.content_raw());
  EXPECT_EQ(d.content.content().encode(), "");
  expect_defaults_besides_conversation(d);

  const MessageBox n = MessageBox::new_(ConversationType::Group, "g", "c", text_content("hi"));
  EXPECT_EQ(n.conv_type, ConversationType::Group);
  EXPECT_EQ(n.target_id, "g");
  EXPECT_EQ(n.channel_id, "c");
  EXPECT_EQ(n.content.content().encode(), R"({"content":"hi"})");
  expect_defaults_besides_conversation(n);
}

TEST(MessageBoxTest, CopiesAreIndependent) {
  MessageBox original = MessageBox::new_(ConversationType::Private, "p", "", text_content("a"));
  original.ext_content = {{"k", "v"}};
  // The push settings are optional and start absent, so they must be created before a part can be
  // set through the arrow.
  original.push_config.emplace();
  original.push_config->push_title.set("t");

  MessageBox copy = original;
  // content_as gives a pointer into the box, so this edits the copy's content in place. If the two
  // boxes shared one content, the original would now read "changed" as well.
  copy.content.content_as<TextMessage>()->content = "changed";
  copy.ext_content["k"] = "w";
  copy.push_config->push_data.set("d");

  EXPECT_EQ(original.content.content_as<TextMessage>()->content, "a");
  EXPECT_EQ(original.ext_content.at("k"), "v");
  EXPECT_FALSE(original.push_config->push_data.is_set());
  EXPECT_EQ(copy.push_config->push_title.value(), "t");
}

TEST(MessageBoxTest, ExpansionMapChanges) {
  MessageBox m;
  // Step by step: {a:1, b:2}, then a is overwritten to give {a:3, b:2}, then b is removed, which
  // leaves {a:3}. Removing the key "absent" has no effect.
  m.add_ext_content_map({{"a", "1"}, {"b", "2"}});
  m.add_ext_content_map({{"a", "3"}});
  m.remove_ext_content({"b", "absent"});
  EXPECT_EQ(m.ext_content, (TextMap{{"a", "3"}}));
}

TEST(MessageBoxTest, WritesExpansionJsonWithTimestampsFromItsEpoch) {
  // A fixed clock 1234 ms after the expansion epoch, so a sent message must carry the timestamp
  // 1234 exactly.
  const WallClockMs clock = [] { return kExpansionEpochMs + 1234; };
  MessageBox m;
  // An empty map gives an empty text, not "{}".
  EXPECT_EQ(m.get_ext_content_json(clock), "");

  m.ext_content = {{"b", "2"}, {"a", "1"}};
  // For a message still sending or failed the timestamp is 0, whatever the clock says. The map was
  // filled with b first, yet the keys come out sorted.
  for (SentStatus unsent : {SentStatus::SENDING, SentStatus::FAILED}) {
    m.sent_status = unsent;
    EXPECT_EQ(m.get_ext_content_json(clock), R"({"a":{"ts":0,"v":"1"},"b":{"ts":0,"v":"2"}})");
  }
  m.sent_status = SentStatus::SENT;
  EXPECT_EQ(m.get_ext_content_json(clock), R"({"a":{"ts":1234,"v":"1"},"b":{"ts":1234,"v":"2"}})");

  // The real clock is read too: somewhere after the time this test was written.
  const auto now = m.get_ext_content_json();
  // The result is dereferenced on the next line, so the test has to stop here if it holds an
  // error.
  ASSERT_TRUE(now);
  const auto read_back = nlohmann::json::parse(*now);
  // Written timestamps count from the expansion epoch, so the wall-clock bound must be shifted by
  // the same epoch before comparing.
  EXPECT_GT(read_back["a"]["ts"].get<std::int64_t>(), 1765000000000 - kExpansionEpochMs);
}

TEST(MessageBoxTest, RefusesToWriteExpansionThatIsNotUtf8) {
  // The byte c3 opens a two-byte sequence that is never finished, and ff cannot occur in UTF-8 at
  // all. One sits in a value and the other in a key, so both sides are covered.
  for (const TextMap& map : {TextMap{{"k", "\xc3"}}, TextMap{{"\xff", "v"}}}) {
    MessageBox m;
    m.ext_content = map;
    EXPECT_EQ(m.get_ext_content_json(), std::unexpected(EngineError::JsonParserFailed));
  }
}

TEST(MessageBoxTest, ReadsExpansionJsonLeniently) {
  struct Case {
    std::string_view text;
    TextMap expected;
  };
  // Reading gives a map and no error: bad text or a wrong top-level type gives an empty one. A
  // value that is not a string is kept as its JSON text, so 12 becomes "12" and an object is
  // written with sorted keys. A null or missing "v" gives no entry.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"k":{"v":12}})", {{"k", "12"}}},
      {R"({"k":{"v":{"b":1,"a":[true]}}})", {{"k", R"({"a":[true],"b":1})"}}},
      {R"({"k":{"v":true},"s":{"ts":"bad","v":"x"}})", {{"k", "true"}, {"s", "x"}}},
      {R"({"k":{"v":null}})", {}},
      {R"({"k":"x"})", {}},
      {R"({"k":{"ts":5}})", {}},
      {R"({"a":{"ts":0,"v":"1"},"b":{"ts":0,"v":"2"}})", {{"a", "1"}, {"b", "2"}}},
      // A repeated key: the later member wins, also when it gives nothing.
      {R"({"k":{"v":"a"},"k":{"v":"b"}})", {{"k", "b"}}},
      {R"({"k":{"v":"a"},"k":{"ts":1}})", {}},
      {R"({"k":{"v":"a"},"k":"x","j":{"v":"c"}})", {{"j", "c"}}},
      {R"({"k":{"ts":1},"k":{"v":"a"}})", {{"k", "a"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ext_content_from_json(c.text), c.expected) << c.text;
  }
}

TEST(MessageBoxTest, RecallSwapReplacesOnlyTheContent) {
  MessageBox m = MessageBox::new_(ConversationType::Private, "p", "", text_content("secret"));
  m.object_name = "VL:TxtMsg";
  m.extra = "x";
  m.ext_content = {{"k", "v"}};
  RecallNotificationMessage notice;
  notice.operator_id = "op";
  // After the swap the content reports the recall notice's type, while the box's own object_name
  // still names the original kind. Code that needs the current kind must ask the content.
  m.change_recall_message(notice);

  EXPECT_EQ(m.content.msg_type(),
            (MessageType{"VL:RcNtf", MessageFlag::Save, false, false, false}));
  EXPECT_FALSE(m.content.content_raw());
  // A null pointer here would mean the content is of another kind, so the test stops before the
  // next line dereferences it.
  ASSERT_NE(m.content.content_as<RecallNotificationMessage>(), nullptr);
  EXPECT_EQ(*m.content.content_as<RecallNotificationMessage>(), notice);
  EXPECT_EQ(m.object_name, "VL:TxtMsg");
  EXPECT_EQ(m.extra, "x");
  EXPECT_EQ(m.ext_content, (TextMap{{"k", "v"}}));
}

}  // namespace
}  // namespace vlim
