/*
 * Checks how the base part of a message content is read out of content JSON and written back. The
 * helpers parse a text into an object, pass it to the flattened reader, and dump the result
 * through either an insertion-ordered or a key-sorted JSON object. A table drives them, and every
 * accepted row is also written and read again, so reader and writer have to agree. Further tests
 * cover keys that the content kind claims for itself and the debug text.
 */
#include "engine/src/vmsp/message/message_content_info.h"

#include <gtest/gtest.h>

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {
namespace {

namespace json = common::json;

// An empty result means the base part was rejected. Text that is not a JSON object also ends up
// empty, but fails the test on the way. Keys named in `own` belong to the content kind, and the
// reader leaves them alone.
std::optional<BaseInfo> read(const char* text, std::initializer_list<std::string_view> own = {}) {
  auto object = json::parse_object(text);
  EXPECT_TRUE(object) << text;
  // EXPECT_TRUE records a failure and carries on, so this return is what keeps the dereference
  // below off an empty result.
  if (!object) return std::nullopt;
  return BaseInfo::read_flattened(*object, own);
}

// ordered_json keeps insertion order, so this text exposes the order in which write_into adds its
// members: user, mentionedInfo, extra, burnDuration.
std::string ordered_text(const BaseInfo& base) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  base.write_into(out);
  return json::dump(out);
}

// The default nlohmann::json sorts its keys, so the same write_into calls give burnDuration first
// and user last, nested objects included.
std::string sorted_text(const BaseInfo& base) {
  nlohmann::json out = nlohmann::json::object();
  base.write_into(out);
  return json::dump(out);
}

// Content JSON in, base part out through both writers; nullptr means the
// whole base part is dropped.
TEST(BaseInfo, ReadsAndWritesInBothKeyOrders) {
  struct Case {
    const char* input;
    const char* ordered;
    const char* sorted;
  };
  // 2147483648 is one past the largest signed 32-bit value, and 10.0 is refused although it is
  // whole. A user id is looser than a name: 42 becomes "42" and null becomes the text "null",
  // while a null name rejects everything. Null for burnDuration, user or mentionedInfo counts as
  // absent, yet a null extra is kept as the text "null".
  const Case cases[] = {
      {R"({"content":"hi"})", "{}", "{}"},
      {R"({"burnDuration":0})", R"({"burnDuration":0})", R"({"burnDuration":0})"},
      {R"({"burnDuration":-5})", R"({"burnDuration":-5})", R"({"burnDuration":-5})"},
      {R"({"burnDuration":null})", "{}", "{}"},
      {R"({"burnDuration":"30"})", nullptr, nullptr},
      {R"({"burnDuration":10.0})", nullptr, nullptr},
      {R"({"burnDuration":2147483648})", nullptr, nullptr},
      {R"({"burnDuration":1,"burnDuration":1})", nullptr, nullptr},
      {R"({"user":{}})", R"({"user":{"id":"","name":"","portrait":null}})",
       R"({"user":{"id":"","name":"","portrait":null}})"},
      {R"({"user":null})", "{}", "{}"},
      {R"({"user":{"id":42,"name":"a"}})", R"({"user":{"id":"42","name":"a","portrait":null}})",
       R"({"user":{"id":"42","name":"a","portrait":null}})"},
      {R"({"user":{"id":null,"name":"a","unknown":1}})",
       R"({"user":{"id":"null","name":"a","portrait":null}})",
       R"({"user":{"id":"null","name":"a","portrait":null}})"},
      {R"({"user":{"name":null}})", nullptr, nullptr},
      {R"({"user":{"name":"a","name":"b"}})", nullptr, nullptr},
      {R"({"user":{"portrait":5}})", nullptr, nullptr},
      {R"({"user":{"time":1.5}})", nullptr, nullptr},
      {R"({"user":{"time":"5"}})", nullptr, nullptr},
      {R"({"user":"u"})", nullptr, nullptr},
      {R"({"user":[]})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":1}})",
       R"({"mentionedInfo":{"type":1,"userIdList":[],"mentionedContent":""}})",
       R"({"mentionedInfo":{"mentionedContent":"","type":1,"userIdList":[]}})"},
      {R"({"mentionedInfo":null})", "{}", "{}"},
      {R"({"mentionedInfo":{"type":3}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":"ALL"}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":1.0}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":null}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"userIdList":["a"]}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":2,"userIdList":null}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":2,"userIdList":[1]}})", nullptr, nullptr},
      {R"({"mentionedInfo":{"type":2,"mentionedContent":null}})", nullptr, nullptr},
      {R"({"extra":null})", R"({"extra":"null"})", R"({"extra":"null"})"},
      {R"({"extra":{"k":1}})", R"({"extra":"{\"k\":1}"})", R"({"extra":"{\"k\":1}"})"},
      {R"({"extra":"a","extra":"b"})", nullptr, nullptr},
      // An error anywhere loses every base field, not just the bad one.
      {R"({"user":{"id":"u","name":"n"},"extra":"x","mentionedInfo":{"type":9}})", nullptr,
       nullptr},
      // Keys outside the base part may repeat.
      {R"({"other":1,"other":2})", "{}", "{}"},
      {R"({"burnDuration":30,"extra":"x","content":"c","mentionedInfo":{"mentionedContent":"hi",
          "userIdList":["a","b"],"type":2},"user":{"time":5,"extra":"e","alias":"al","icon":"i",
          "portraitUri":"pu","portrait":"p","name":"n","id":"u"}})",
       R"({"user":{"id":"u","name":"n","portrait":"p","portraitUri":"pu","icon":"i","alias":"al","extra":"e","time":5},"mentionedInfo":{"type":2,"userIdList":["a","b"],"mentionedContent":"hi"},"extra":"x","burnDuration":30})",
       R"({"burnDuration":30,"extra":"x","mentionedInfo":{"mentionedContent":"hi","type":2,"userIdList":["a","b"]},"user":{"alias":"al","extra":"e","icon":"i","id":"u","name":"n","portrait":"p","portraitUri":"pu","time":5}})"},
  };
  for (const Case& c : cases) {
    auto base = read(c.input);
    // A rejected row has no value, so it must leave the loop body before the dereferences below.
    if (c.ordered == nullptr) {
      EXPECT_EQ(base, std::nullopt) << c.input;
      continue;
    }
    // A failed ASSERT returns from the whole test, so the rows after the failing one are not run.
    ASSERT_TRUE(base) << c.input;
    EXPECT_EQ(ordered_text(*base), c.ordered) << c.input;
    EXPECT_EQ(base->to_json_string(), c.ordered) << c.input;
    EXPECT_EQ(sorted_text(*base), c.sorted) << c.input;
    // What was written reads back to the same base part.
    EXPECT_EQ(read(base->to_json_string().c_str()), base) << c.input;
  }
}

// A string burnDuration normally drops the whole base part, as the "30" row above shows. Listing
// the key as the content's own makes the reader pass over it, so the valid user still arrives
// while both shadowed fields stay empty.
TEST(BaseInfo, ContentKeysShadowBaseKeys) {
  auto base = read(R"({"extra":5,"burnDuration":"x","user":{"id":"u","name":"n"}})",
                   {"extra", "burnDuration"});
  ASSERT_TRUE(base);
  EXPECT_EQ(base->base_extra, std::nullopt);
  EXPECT_EQ(base->burn_duration, std::nullopt);
  ASSERT_TRUE(base->user_info);
  EXPECT_EQ(base->user_info->id, "u");
}

TEST(BaseInfo, DebugForm) {
  BaseInfo base;
  base.mentioned_info = MentionedInfo{MentionedType::PART, {"a"}, "m"};
  base.burn_duration = 3;
  // The debug text has labels of its own: the JSON keys type, userIdList and mentionedContent
  // appear here as kind, user_list and notification.
  EXPECT_EQ(base.debug(),
            "BaseInfo { user_info: None, mentioned_info: Some(MentionedInfo { kind: PART, "
            "user_list: [\"a\"], notification: \"m\" }), base_extra: None, burn_duration: "
            "Some(3) }");
  EXPECT_EQ(debug_base_info(std::nullopt), "None");
  // A text given straight to field() is printed bare, unlike the quoted strings in the form above.
  // With no fields at all, even the braces are left out.
  EXPECT_EQ(DebugRecord("R").field("a", "text").field("b", true).finish(),
            "R { a: text, b: true }");
  EXPECT_EQ(DebugRecord("Unit").finish(), "Unit");
  EXPECT_EQ(BaseInfo{}.to_json_string(), "{}");
}

}  // namespace
}  // namespace vlim
