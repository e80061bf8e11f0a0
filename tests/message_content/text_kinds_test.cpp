// Text, reference, rich-content and location contents, and the notice and
// command contents: their strict reading and their exact written form.

#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/command_message.h"
#include "engine/src/vmsp/message/content/info_ntf_message.h"
#include "engine/src/vmsp/message/content/lbs_message.h"
#include "engine/src/vmsp/message/content/reference_message.h"
#include "engine/src/vmsp/message/content/rich_content_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/message_content/content_test_util.h"

namespace vlim {
namespace {

using Words = std::optional<std::vector<std::string>>;

TEST(TextMessageTest, ReadsStrictlyAndWritesBasePartFirst) {
  // Each row is an input and the text written after reading it. Base keys come first whatever
  // their place in the input, and the unknown "zzz" is dropped. A numeric user id becomes the text
  // "42" and a missing portrait is written as null. A repeated "content" is refused, unlike in the
  // expansion map, where the later member wins.
  const ReencodeCase cases[] = {
      {R"({"content":"hi"})", R"({"content":"hi"})"},
      {R"( {"content":"a\"b\\c\u0001é"} )", R"({"content":"a\"b\\c\u0001é"})"},
      {R"({"zzz":[1],"content":"a"})", R"({"content":"a"})"},
      {R"({"content":"a","burnDuration":5,"extra":"e"})",
       R"({"extra":"e","burnDuration":5,"content":"a"})"},
      // A base part that cannot be read is dropped; the text still reads.
      {R"({"content":"a","burnDuration":"30","extra":"e"})", R"({"content":"a"})"},
      {R"({"content":"a","user":{"id":42,"name":"n"}})",
       R"({"user":{"id":"42","name":"n","portrait":null},"content":"a"})"},
      {R"({})", kRefused},
      {R"({"content":1})", kRefused},
      {R"({"content":null})", kRefused},
      {R"({"content":"a","content":"b"})", kRefused},
      {R"({"content":"a"} x)", kRefused},
      {R"(["a"])", kRefused},
      {"not json", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<TextMessage>(c.input), c.expected) << c.input;
  }
}

TEST(TextMessageTest, SearchableWordIsTheTextEvenWhenEmpty) {
  // The result of from_json is used without a check, so these inputs have to be readable ones.
  EXPECT_EQ(TextMessage::from_json(R"({"content":"hi"})")->get_searchable_words(), Words({"hi"}));
  EXPECT_EQ(TextMessage::from_json(R"({"content":""})")->get_searchable_words(), Words({""}));
}

TEST(ReferenceMessageTest, WritesEveryTextAndNestsTheQuotedValueSorted) {
  // The quoted value is sorted at each level: z, b, a becomes a, b, z, and inside b the keys y, x
  // become x, y. A null quote counts as none and its key is left out, while the text fields are
  // written even when empty.
  const ReencodeCase cases[] = {
      {R"({"content":"c","referMsg":{"z":1,"b":{"y":2,"x":[3]},"a":"s"}})",
       R"({"content":"c","referMsgUserId":"","objName":"","referMsg":{"a":"s","b":{"x":[3],"y":2},"z":1},"referMsgUid":""})"},
      {R"({"content":"c","referMsg":null})",
       R"({"content":"c","referMsgUserId":"","objName":"","referMsgUid":""})"},
      {R"({"referMsg":"text","referMsgUid":"u","objName":"VL:TxtMsg","referMsgUserId":"p"})",
       R"({"content":"","referMsgUserId":"p","objName":"VL:TxtMsg","referMsg":"text","referMsgUid":"u"})"},
      {R"({"referMsg":7,"extra":"e"})",
       R"({"extra":"e","content":"","referMsgUserId":"","objName":"","referMsg":7,"referMsgUid":""})"},
      {R"({"content":5})", kRefused},
      {R"({"objName":null})", kRefused},
      {R"({"referMsg":1,"referMsg":2})", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<ReferenceMessage>(c.input), c.expected) << c.input;
  }
  // An empty reply gives no word list at all, not a list with an empty word as in TextMessage.
  // Words() is the absent optional.
  EXPECT_EQ(ReferenceMessage::from_json(R"({"content":""})")->get_searchable_words(), Words());
  EXPECT_EQ(ReferenceMessage::from_json(R"({"content":"r"})")->get_searchable_words(),
            Words({"r"}));
}

TEST(RichContentMessageTest, WritesFourTextsAndSearchesTitleThenContent) {
  EXPECT_EQ(reencode<RichContentMessage>(R"({"url":"u"})"),
            R"({"title":"","content":"","imageUri":"","url":"u"})");
  // A missing text reads as empty, but one of the wrong type refuses the whole content.
  EXPECT_EQ(reencode<RichContentMessage>(R"({"imageUri":1})"), kRefused);

  struct Case {
    std::string_view input;
    Words words;
  };
  // An empty title is skipped and does not leave an empty word. With neither text the list is
  // absent and not just empty.
  const Case cases[] = {
      {R"({"title":"","content":"c"})", Words({"c"})},
      {R"({"title":"t"})", Words({"t"})},
      {R"({"title":"t","content":"c"})", Words({"t", "c"})},
      {R"({})", Words()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RichContentMessage::from_json(c.input)->get_searchable_words(), c.words) << c.input;
  }
}

TEST(LocationMessageTest, WritesCoordinatesAsFloatsAndTheTypeAsItsNumber) {
  // 116 is written as 116.0, and missing coordinates as 0.0. The type keeps its low 16 bits: 65537
  // = 65536 + 1 becomes 1. It must be an integer in the text, so 1.0 is refused, and so is null,
  // although a missing type reads as 0.
  const ReencodeCase cases[] = {
      {R"({"longitude":116,"latitude":39.9})",
       R"({"longitude":116.0,"latitude":39.9,"poi":"","content":"","type":0})"},
      {R"({"type":3,"poi":"p","content":"QUJD","latitude":-0.5})",
       R"({"longitude":0.0,"latitude":-0.5,"poi":"p","content":"QUJD","type":3})"},
      {R"({"type":7})", R"({"longitude":0.0,"latitude":0.0,"poi":"","content":"","type":7})"},
      {R"({"type":-1})", R"({"longitude":0.0,"latitude":0.0,"poi":"","content":"","type":-1})"},
      {R"({"type":65537})", R"({"longitude":0.0,"latitude":0.0,"poi":"","content":"","type":1})"},
      {R"({"type":1.0})", kRefused},
      {R"({"type":"1"})", kRefused},
      {R"({"type":null})", kRefused},
      {R"({"longitude":"116"})", kRefused},
      {R"({"latitude":null})", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode<LocationMessage>(c.input), c.expected) << c.input;
  }

  // A location type carries both a kind and its number. The table above sees just the number, so
  // this one checks the kind as well.
  struct TypeCase {
    std::string_view input;
    LocationType::Kind kind;
    std::int16_t number;
  };
  // 7 and -1 share the kind UnSupport but keep their numbers, which is what lets them be written
  // back unchanged. 65537 is cut to 1 first and then counts as the known type Wgs84.
  const TypeCase types[] = {
      {R"({})", LocationType::Unknown, 0},
      {R"({"type":2})", LocationType::Gcj02, 2},
      {R"({"type":7})", LocationType::UnSupport, 7},
      {R"({"type":-1})", LocationType::UnSupport, -1},
      {R"({"type":65537})", LocationType::Wgs84, 1},
  };
  for (const auto& c : types) {
    const auto m = LocationMessage::from_json(c.input);
    ASSERT_TRUE(m) << c.input;
    EXPECT_EQ(m->location_type.kind(), c.kind) << c.input;
    EXPECT_EQ(m->location_type.number(), c.number) << c.input;
  }
  EXPECT_EQ(LocationType::from_number(-1).debug(), "UnSupport(-1)");
}

TEST(LocationMessageTest, RefusesToWriteACoordinateJsonCannotHold) {
  LocationMessage m;
  m.longitude = std::numeric_limits<double>::infinity();
  EXPECT_EQ(m.encode(), std::unexpected(EngineError::JsonParserFailed));
  // The longitude is made valid again, so that the second refusal can come from the latitude
  // alone.
  m.longitude = 0;
  m.latitude = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(m.encode(), std::unexpected(EngineError::JsonParserFailed));
}

TEST(NoticeAndCommandTest, ReadOnlyStringsAndWriteEveryKey) {
  // A missing message reads as an empty text and its key is still written. A number in its place
  // is refused and not turned into text.
  const ReencodeCase notices[] = {
      {R"({})", R"({"message":""})"},
      {R"({"message":"m","extra":"x"})", R"({"extra":"x","message":"m"})"},
      {R"({"message":1})", kRefused},
  };
  for (const auto& c : notices) {
    EXPECT_EQ(reencode<InformationNtfMessage>(c.input), c.expected) << c.input;
  }
  // The data must be a string. JSON inside it stays escaped text, while a bare object is refused.
  // A burn duration of 0 is written and not dropped as a default, and a repeated name is refused
  // even when both values agree.
  const ReencodeCase commands[] = {
      {R"({"name":"n"})", R"({"name":"n","data":""})"},
      {R"({"data":"{\"k\":1}","name":"n"})", R"({"name":"n","data":"{\"k\":1}"})"},
      {R"({"name":"n","burnDuration":0})", R"({"burnDuration":0,"name":"n","data":""})"},
      {R"({"data":{"k":1}})", kRefused},
      {R"({"data":5})", kRefused},
      {R"({"name":"a","name":"a"})", kRefused},
  };
  // Both command kinds share the table, so a change to the keys or the strictness of one without
  // the other fails here.
  for (const auto& c : commands) {
    EXPECT_EQ(reencode<CommandMessage>(c.input), c.expected) << c.input;
    EXPECT_EQ(reencode<CommandNtfMessage>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace vlim
