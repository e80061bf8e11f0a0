/*
 * Checks how three fallback message contents treat text they may not understand. Each case builds
 * a content from raw text, reads back what was parsed, may change it through setters, then
 * compares the encoded result. UndefMessage and UnrealizedInnerMessage return the raw text
 * untouched, so setters cannot alter their encoding. UndefMediaMessage instead rebuilds its JSON
 * with the media members, so there bad input becomes an error on encoding.
 */
#include <gtest/gtest.h>

#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "engine/src/vmsp/message/content/unrealized_inner_message.h"

namespace vlim {
namespace {

const Result<std::string> kParseFailed = std::unexpected(EngineError::JsonParserFailed);

TEST(UndefMessage, KeepsItsTextByteForByte) {
  // The inputs include an invalid UTF-8 byte, empty text and spacing that re-serializing would
  // lose. The third one parses as JSON, yet its non-object user leaves the base info null.
  const char* texts[] = {
      "not json at all \xff",         "", " {\"user\": 5 , \"a\":1} ", "[1,2]",
      "{\"content\":\"x\"} trailing",
  };
  for (const char* text : texts) {
    UndefMessage m(text);
    EXPECT_EQ(m.encode(), text);
    EXPECT_EQ(m.encode_for_send(), text);
    EXPECT_EQ(m.get_base_info(), nullptr) << text;
    EXPECT_EQ(m.get_searchable_words(), std::nullopt);
  }
  UndefMessage repeated(R"({"k":1,"k":2})");
  EXPECT_EQ(repeated.encode(), R"({"k":1,"k":2})");
  // A repeated key outside the base members does not stop the base info from being read.
  EXPECT_NE(repeated.get_base_info(), nullptr);

  UndefMessage with_base(R"({"extra":"e","custom":[1]})");
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(with_base.get_base_info(), nullptr);
  EXPECT_EQ(with_base.get_base_info()->base_extra, "e");

  // The in-memory base part never reaches the text.
  with_base.set_base_info(BaseInfo{.base_extra = "changed"});
  EXPECT_EQ(with_base.get_base_info()->base_extra, "changed");
  EXPECT_EQ(with_base.encode(), R"({"extra":"e","custom":[1]})");
  with_base.set_base_info(std::nullopt);
  EXPECT_EQ(with_base.get_base_info(), nullptr);

  with_base.set_searchable_words(std::vector<std::string>{"a"});
  EXPECT_EQ(with_base.get_searchable_words(), std::vector<std::string>{"a"});
  EXPECT_EQ(with_base.encode(), R"({"extra":"e","custom":[1]})");
}

TEST(UndefMediaMessage, ReadsMediaMembersAllOrNothing) {
  UndefMediaMessage good(
      R"({"name":"n.png","localPath":"/p","remoteUrl":"https://r","extra":"e"})");
  EXPECT_EQ(good.get_media_name(), "n.png");
  EXPECT_EQ(good.get_local_path(), "/p");
  EXPECT_EQ(good.get_media_url(), "https://r");
  ASSERT_NE(good.get_base_info(), nullptr);
  EXPECT_EQ(good.get_base_info()->base_extra, "e");

  // One bad member voids them all: in the first text the number 5 as name also drops the valid
  // localPath "/p". A repeated name or a null remoteUrl does the same.
  for (const char* text :
       {R"({"name":5,"localPath":"/p","remoteUrl":"r"})",
        R"({"name":"a","name":"b","remoteUrl":"r"})", R"({"remoteUrl":null})", "nope", ""}) {
    UndefMediaMessage m(text);
    EXPECT_EQ(m.get_media_name(), "") << text;
    EXPECT_EQ(m.get_local_path(), "") << text;
    EXPECT_EQ(m.get_media_url(), "") << text;
    EXPECT_EQ(m.get_base_info(), nullptr) << text;
    EXPECT_EQ(m.content_raw(), text);
  }
}

TEST(UndefMediaMessage, EncodesWithMediaMembers) {
  struct Case {
    const char* raw;
    const char* url;   // set after reading
    const char* path;  // set after reading
    const char* name;  // set after reading
    // The stored form takes the set values, while the sent form drops localPath and takes the name
    // from the raw text, or "" if it has none. In the second case "mine.png" is stored but
    // "host.png" is sent.
    Result<std::string> stored;
    Result<std::string> sent;
  };
  // Keys come out sorted at every depth, the last duplicate wins (k becomes 2), and a raw null
  // counts as an empty object.
  const Case cases[] = {
      {R"({"z":1,"a":{"y":2,"x":1}})", "u", "", "", R"({"a":{"x":1,"y":2},"remoteUrl":"u","z":1})",
       R"({"a":{"x":1,"y":2},"name":"","remoteUrl":"u","z":1})"},
      {R"({"remoteUrl":"old","localPath":"/l","name":"host.png"})", "", "/l", "mine.png",
       R"({"localPath":"/l","name":"mine.png","remoteUrl":""})",
       R"({"name":"host.png","remoteUrl":""})"},
      {R"({"k":1,"k":2})", "u", "", "", R"({"k":2,"remoteUrl":"u"})",
       R"({"k":2,"name":"","remoteUrl":"u"})"},
      {"null", "u", "", "", R"({"remoteUrl":"u"})", R"({"name":"","remoteUrl":"u"})"},
      {"", "u", "", "", kParseFailed, kParseFailed},
      {"{", "u", "", "", kParseFailed, kParseFailed},
      {"[1]", "u", "", "", kParseFailed, kParseFailed},
      {R"("text")", "u", "", "", kParseFailed, kParseFailed},
  };
  for (const Case& c : cases) {
    UndefMediaMessage m(c.raw);
    // All three setters run for every case, so "" overwrites what was read: "old" becomes an empty
    // remoteUrl.
    m.set_media_url(c.url);
    m.set_local_path(c.path);
    m.set_media_name(c.name);
    EXPECT_EQ(m.encode(), c.stored) << c.raw;
    EXPECT_EQ(m.encode_for_send(), c.sent) << c.raw;
  }
}

TEST(UnrealizedInnerMessage, KeepsTextAndIgnoresWords) {
  UnrealizedInnerMessage m(R"({"burnDuration":5,"x":1})");
  EXPECT_EQ(m.encode(), R"({"burnDuration":5,"x":1})");
  EXPECT_EQ(m.encode_for_send(), R"({"burnDuration":5,"x":1})");
  ASSERT_NE(m.get_base_info(), nullptr);
  EXPECT_EQ(m.get_base_info()->burn_duration, 5);
  // Unlike UndefMessage, this type discards the words it is given.
  m.set_searchable_words(std::vector<std::string>{"w"});
  EXPECT_EQ(m.get_searchable_words(), std::nullopt);
  EXPECT_EQ(m.get_media_url(), "");
  m.set_media_url("u");
  EXPECT_EQ(m.get_media_url(), "");
  EXPECT_EQ(UnrealizedInnerMessage("x y").encode(), "x y");
  // Quotes in the raw text are escaped, and the URL set above does not appear.
  EXPECT_EQ(m.debug(),
            "UnrealizedInnerMessage { content_raw: \"{\\\"burnDuration\\\":5,\\\"x\\\":1}\", "
            "base_info: Some(BaseInfo { user_info: None, mentioned_info: None, base_extra: None, "
            "burn_duration: Some(5) }) }");
}

}  // namespace
}  // namespace vlim
