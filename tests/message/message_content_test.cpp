/*
 * Exercises the holder that joins a message type, an optional raw text and a polymorphic content
 * object. Two small kinds defined here go through the constructor path from raw text to typed
 * content, and the undefined-message kinds cover casts, searchable words, media setters, copying
 * and debug output. The holder checks the type's media mark before it passes a media value on to
 * the content. Refusals are also observed through a log recorder, which has to be drained between
 * steps so that each check sees only its own records.
 */
#include "engine/src/vmsp/message/message_content.h"

#include <gtest/gtest.h>

#include "common/json/json_fields.h"
#include "common/json/json_reader.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/undef_message.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

namespace json = common::json;

// A small kind with a required text, its words split on spaces, and a base
// part: enough to drive the interface the way real kinds do.
class WordsMessage final : public MessageContentTraitCloneable<WordsMessage> {
 public:
  static json::JsonResult<WordsMessage> from_json(std::string_view text) {
    auto object = json::parse_object(text);
    if (!object) return std::unexpected(object.error());
    auto words = json::unique_member(*object, "words");
    if (!words) return std::unexpected(words.error());
    // unique_member reports a missing key as a null pointer, not as an error, so it has to be
    // turned into one here, before the double dereference below.
    if (*words == nullptr) return std::unexpected(json::JsonError{"missing field `words`"});
    auto list = json::expect_array(**words, "words");
    if (!list) return std::unexpected(list.error());
    WordsMessage m;
    for (const json::Value& w : **list) {
      auto s = json::expect_string(w, "words");
      if (!s) return std::unexpected(s.error());
      m.words_.push_back(*s);
    }
    // A faulty base part does not fail the message: the reader returns nullopt and the words are
    // kept. Naming "words" marks that key as this kind's own.
    m.base_info_ = BaseInfo::read_flattened(*object, {"words"});
    return m;
  }

  std::string debug() const override { return "WordsMessage"; }
  // Base keys go in first and `words` last. The JSON value starts as null and becomes an object on
  // the first keyed write, so a message without a base part still encodes as an object.
  Result<std::string> encode() const override {
    nlohmann::ordered_json out;
    if (base_info_) base_info_->write_into(out);
    out["words"] = words_;
    return out.dump();
  }
  void set_base_info(std::optional<BaseInfo> b) override { base_info_ = std::move(b); }
  // The pointer refers into this object, so it is good only until the base part is replaced or the
  // message is destroyed. Null means there is no base part.
  const BaseInfo* get_base_info() const override { return base_info_ ? &*base_info_ : nullptr; }
  std::optional<std::vector<std::string>> get_searchable_words() const override { return words_; }

  std::vector<std::string> words_;
  std::optional<BaseInfo> base_info_;
};

// A kind with a constructor of its own.
class OwnConstructor final : public MessageContentTraitCloneable<OwnConstructor> {
 public:
  // make_content_constructor takes this shape as well as from_json. The difference shows in the
  // errors: a JsonError from from_json surfaces as JsonParserFailed, while the EngineError
  // returned here reaches the caller unchanged.
  static Result<std::unique_ptr<MessageContentTrait>> try_new(std::string_view text) {
    if (text != "ok") return std::unexpected(EngineError::InvalidArgumentMessageContent);
    return std::make_unique<OwnConstructor>();
  }
  std::string debug() const override { return "OwnConstructor"; }
  Result<std::string> encode() const override { return std::string(); }
  void set_base_info(std::optional<BaseInfo>) override {}
  const BaseInfo* get_base_info() const override { return nullptr; }
};

// The first bool is the media mark, the one the media setters consult. Apart from their names, the
// two types differ only in it.
const MessageType kWordsType{"T:Words", MessageFlag::Count, false, false, false};
const MessageType kMediaType{"T:Media", MessageFlag::Count, true, false, false};

TEST(MessageContent, NewFromContentRaw) {
  auto ctor = make_content_constructor<WordsMessage>();
  auto bad = MessageContent::new_from_content_raw(kWordsType, "not json", ctor);
  EXPECT_EQ(bad, std::unexpected(EngineError::JsonParserFailed));
  // This text is valid JSON with a number where a string is needed, and it ends in the same error
  // as text that does not parse.
  EXPECT_EQ(MessageContent::new_from_content_raw(kWordsType, R"({"words":[1]})", ctor),
            std::unexpected(EngineError::JsonParserFailed));

  // The uneven spacing and the line break are deliberate: content_raw must hand back the exact
  // input, and a text dumped again from the parsed object would lose them.
  const std::string text = "{ \"words\" : [\"a\"],\n \"extra\":\"x\" }";
  auto ok = MessageContent::new_from_content_raw(kWordsType, text, ctor);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content_raw(), text);
  EXPECT_EQ(ok->msg_type(), kWordsType);
  ASSERT_NE(ok->content_as<WordsMessage>(), nullptr);
  EXPECT_EQ(ok->content_as<UndefMessage>(), nullptr);
  EXPECT_EQ(ok->content().get_base_info()->base_extra, "x");
  EXPECT_EQ(ctor.use_count(), 1);  // the call released its reference

  auto own = make_content_constructor<OwnConstructor>();
  EXPECT_TRUE(MessageContent::new_from_content_raw(kWordsType, "ok", own));
  EXPECT_EQ(MessageContent::new_from_content_raw(kWordsType, "{}", own),
            std::unexpected(EngineError::InvalidArgumentMessageContent));
}

TEST(MessageContent, RecoversTheConcreteKind) {
  std::unique_ptr<MessageContentTrait> owned = std::make_unique<UndefMessage>("{}");
  // The wrong kind is tried first because a failed conversion must leave the object with its
  // owner. Only the matching call below takes it and sets `owned` to null.
  EXPECT_EQ(content_into<UndefMediaMessage>(owned), nullptr);
  ASSERT_NE(owned, nullptr);
  auto undef = content_into<UndefMessage>(owned);
  ASSERT_NE(undef, nullptr);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(undef->content_raw(), "{}");

  std::shared_ptr<MessageContentTrait> shared = std::make_shared<UndefMediaMessage>("{}");
  EXPECT_EQ(content_as<UndefMessage>(shared), nullptr);
  auto media = content_as<UndefMediaMessage>(shared);
  ASSERT_NE(media, nullptr);
  // The shared form adds an owner instead of moving: `shared` and `media` make two, and the failed
  // cast before them added none.
  EXPECT_EQ(shared.use_count(), 2);
  const MessageContentTrait& ref = *shared;
  // From a plain reference the cast gives a raw pointer to the same object and takes no part in
  // its ownership.
  EXPECT_EQ(content_as<UndefMediaMessage>(ref), media.get());
  EXPECT_EQ(ref.type_id(), typeid(UndefMediaMessage));
}

TEST(MessageContent, SearchableWords) {
  auto ctor = make_content_constructor<WordsMessage>();
  // Words are joined with a line break between neighbours, and empty words keep their place: "a",
  // "", "c" gives two breaks in a row, and "", "x", "" gives one on each side of x.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"words":["one"]})", "one"},
      {R"({"words":["a","","c"]})", "a\n\nc"},
      {R"({"words":[]})", ""},
      {R"({"words":["","x",""]})", "\nx\n"},
  };
  for (const auto& [text, joined] : cases) {
    auto content = MessageContent::new_from_content_raw(kWordsType, text, ctor);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->get_searchable_words(), joined) << text;
  }

  // new_content hands the text to the kind and leaves the holder's own raw text unset, hence the
  // nullopt below.
  MessageContent undef = UndefMessage::new_content(kWordsType, "{}");
  EXPECT_EQ(undef.content_raw(), std::nullopt);
  EXPECT_EQ(undef.get_searchable_words(), "");
  undef.set_searchable_words("w1 w2");
  EXPECT_EQ(undef.get_searchable_words(), "w1 w2");
  // Setting an empty text clears the words: the content then reports nullopt, which the holder
  // shows as an empty string.
  undef.set_searchable_words("");
  EXPECT_EQ(undef.content().get_searchable_words(), std::nullopt);
  EXPECT_EQ(undef.get_searchable_words(), "");
}

TEST(MessageContent, MediaSettersFollowTheTypeMark) {
  // take() empties the recorder, so each pass of the loop below can demand exactly one record for
  // its own refused call.
  auto& log = test::DevLogRecorder::install();
  MessageContent text_kind = UndefMessage::new_content(kWordsType, "{}");
  for (auto setter : {&MessageContent::set_media_url, &MessageContent::set_local_path,
                      &MessageContent::set_media_name}) {
    EXPECT_EQ((text_kind.*setter)("x"),
              std::unexpected(EngineError::InvalidArgumentNotMediaMessage));
    auto records = log.take();
    // This has to be an ASSERT, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentNotMediaMessage, "))
        << records[0].text;
  }
  // The refused setters must not have touched the content, so it still encodes to its original
  // text.
  EXPECT_EQ(text_kind.content().encode(), "{}");

  // The mark decides, not the kind: a media-marked type accepts the setters
  // even when its kind ignores them, and a media kind under a non-media type
  // refuses them.
  MessageContent media(kMediaType, std::nullopt, std::make_unique<UndefMediaMessage>("{}"));
  EXPECT_TRUE(media.set_media_url("https://x/y"));
  EXPECT_TRUE(media.set_local_path("/tmp/y"));
  EXPECT_TRUE(media.set_media_name("y"));
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(media.content().get_media_url(), "https://x/y");
  EXPECT_EQ(media.content().get_local_path(), "/tmp/y");
  EXPECT_EQ(media.content().get_media_name(), "y");

  MessageContent wrong_mark(kWordsType, std::nullopt, std::make_unique<UndefMediaMessage>("{}"));
  EXPECT_FALSE(wrong_mark.set_media_url("u"));
  // This kind can store a URL, as the media-marked case above shows, so the empty value proves
  // that the call was stopped before it reached the content.
  EXPECT_EQ(wrong_mark.content().get_media_url(), "");
  // Discards the record of the refusal just made, so that it isn't left for whoever takes next.
  log.take();
}

TEST(MessageContent, CopiesAreIndependent) {
  MessageContent first(kMediaType, std::string("{}"), std::make_unique<UndefMediaMessage>("{}"));
  ASSERT_TRUE(first.set_media_url("one"));
  // Copying has to clone the content object. If both holders shared one, setting "two" on the
  // second would also change the first.
  MessageContent second = first;
  ASSERT_TRUE(second.set_media_url("two"));
  second.set_searchable_words("w");
  EXPECT_EQ(first.content().get_media_url(), "one");
  EXPECT_EQ(first.get_searchable_words(), "");
  EXPECT_EQ(second.content().get_media_url(), "two");
  // The raw text is copied along and is not refreshed by setters, so it still reads "{}" after the
  // URL and the words have changed.
  EXPECT_EQ(second.content_raw(), "{}");
  EXPECT_NE(&first.content(), &second.content());

  MessageContent third = UndefMessage::new_content(kWordsType, "x");
  // Assignment replaces a content of another kind, and the type with it: `third` started under a
  // non-media type, so the setter below succeeds only because the media mark came over too.
  third = second;
  EXPECT_EQ(third.content().get_media_url(), "two");
  ASSERT_TRUE(third.set_media_url("three"));
  EXPECT_EQ(second.content().get_media_url(), "two");
}

TEST(MessageContent, DebugForm) {
  MessageContent content = UndefMessage::new_content(kWordsType, "{\"a\":1}");
  // The first None is the holder's unset raw text. The base part is Some with four empty fields,
  // because the text parsed but holds no base keys. Quotes inside the kind's own text are escaped.
  EXPECT_EQ(content.debug(),
            "MessageContent( MessageType { object_name: \"T:Words\", flag: Count, is_media_msg: "
            "false, is_cmd_msg: false, is_delete_msg: false },None,UndefMessage { content_raw: "
            "\"{\\\"a\\\":1}\", base_info: Some(BaseInfo { user_info: None, mentioned_info: None, "
            "base_extra: None, burn_duration: None }), searchable_words: None } )");
  // Sets the holder's raw text only, which sits between the type and the content in the debug
  // form.
  content.set_content_raw("r");
  EXPECT_NE(content.debug().find(",Some(\"r\"),"), std::string::npos);
}

}  // namespace
}  // namespace vlim
