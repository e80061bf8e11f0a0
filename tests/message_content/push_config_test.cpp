// Push settings: the write-once parts, the reading from a received message
// and the platform JSON array.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/write_once.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/message/message_push_config.h"

namespace vlim {
namespace {

// Builds a received message with the given platform text. Without a push id that field stays
// unset. Repeated mutable_push_ext calls return the same nested message, so the second setter adds
// to the first.
pb::PbMessage message_with_platform(std::string_view platform_config,
                                    std::optional<std::string> push_id = std::nullopt) {
  pb::PbMessage message;
  message.mutable_push_ext()->set_platform_config(std::string(platform_config));
  if (push_id) message.mutable_push_ext()->set_push_id(*push_id);
  return message;
}

TEST(PushConfigTest, WritesThePlatformArrayInItsFixedShape) {
  PushConfig config;
  // With no part set the result is an empty text and not "[]".
  EXPECT_EQ(config.to_string(), "");
  config.android_config.set(AndroidConfig{});
  EXPECT_EQ(config.to_string(), "") << "an Android part without vendor parts writes nothing";

  PushConfig shaped;
  shaped.ios_config.set(IosConfig{.thread_id = "t"});
  AndroidConfig android;
  android.notification_id = "never written";
  // VIVO is assigned before MI here, but the output below has MI first: the order of the array
  // does not depend on the order of assignment. The notification id has no key in it.
  android.vivo_config = VIVOConfig{.vivo_category = "v"};
  android.mi_config = MIConfig{.mi_channel_id = "c"};
  shaped.android_config.set(android);
  EXPECT_EQ(shaped.to_string(),
            R"([{"APNS":{"thread-id":"t"}},{"MI":{"channelId":"c"}},{"VIVO":{"category":"v"}}])");

  PushConfig every;
  // Positional values follow the field order: thread id, category, collapse id, rich media
  // address, interruption level. Reordering the struct's fields would silently change what this
  // test writes.
  every.ios_config.set(IosConfig{"t", "c", "a", "r", "i"});
  // The empty MIConfig is present and so still writes {"MI":{}}, while the nullopt in VIVOConfig
  // leaves out its "category" key.
  every.android_config.set(
      AndroidConfig{"", MIConfig{}, HWConfig{"ch", "imp", "img", "cat"}, HonorConfig{"hi", "him"},
                    OPPOConfig{"o"}, VIVOConfig{std::nullopt, "cls"}, FCMConfig{"f", "k", "u"}});
  every.harmony_config.set(HarmonyConfig{"img", "cat"});
  // The compiler joins the adjacent raw strings into one text. It fixes the order: APNS first,
  // then the Android vendors by name, then OHOS.
  EXPECT_EQ(
      every.to_string(),
      R"([{"APNS":{"apns-collapse-id":"a","category":"c","interruption-level":"i","richMediaUri":"r","thread-id":"t"}},)"
      R"({"FCM":{"channelId":"f","collapse_key":"k","imageUrl":"u"}},{"HONOR":{"image":"him","importance":"hi"}},)"
      R"({"HW":{"category":"cat","channelId":"ch","image":"img","importance":"imp"}},{"MI":{}},)"
      R"({"OPPO":{"channelId":"o"}},{"VIVO":{"classification":"cls"}},{"OHOS":{"category":"cat","image":"img"}}])");

  // An iOS part set without values writes an empty object, unlike an Android part without vendors,
  // which writes nothing.
  PushConfig empty_ios;
  empty_ios.ios_config.set(IosConfig{});
  EXPECT_EQ(empty_ios.to_string(), R"([{"APNS":{}}])");
}

TEST(PushConfigTest, RefusesToWriteTextThatIsNotUtf8) {
  PushConfig config;
  // The byte ff cannot occur in UTF-8, so writing must end in an error value.
  config.ios_config.set(IosConfig{.category = std::string("\xff")});
  EXPECT_EQ(config.to_string(), std::unexpected(EngineError::JsonParserFailed));
}

TEST(PushConfigTest, ReadsTitleContentTemplateAndSwitchesFromTheMessage) {
  // Even an empty message sets title, content and template id, each to an empty text. Push data
  // and the platform parts stay unset, which is a different state from set but empty.
  const PushConfig bare = PushConfig::from(pb::PbMessage{});
  EXPECT_EQ(bare.push_title.value(), "");
  EXPECT_EQ(bare.push_content.value(), "");
  EXPECT_EQ(bare.template_id.value(), "");
  EXPECT_FALSE(bare.push_data.is_set());
  EXPECT_FALSE(bare.android_config.is_set());
  EXPECT_FALSE(bare.ios_config.is_set());
  EXPECT_FALSE(bare.harmony_config.is_set());
  EXPECT_FALSE(bare.disable_push_title);
  EXPECT_FALSE(bare.force_show_detail_content);

  pb::PbMessage message;
  // The push content sits on the message itself, while title and template id come from the nested
  // push part.
  message.set_push_content("body");
  message.mutable_push_ext()->set_push_title("title");
  message.mutable_push_ext()->set_template_id("tpl");
  const PushConfig filled = PushConfig::from(message);
  EXPECT_EQ(filled.push_title.value(), "title");
  EXPECT_EQ(filled.push_content.value(), "body");
  EXPECT_EQ(filled.template_id.value(), "tpl");

  struct FlagCase {
    std::int32_t flag;
    bool disable_title;
    bool show_detail;
  };
  // The flag is read as bits: 4 turns the title off and 8 forces the details, so 12 = 4 + 8 does
  // both. 1 touches neither, and -1 has all bits set, so both switches are on.
  for (const auto& c :
       {FlagCase{12, true, true}, FlagCase{4, true, false}, FlagCase{8, false, true},
        FlagCase{1, false, false}, FlagCase{-1, true, true}}) {
    pb::PbMessage m;
    m.set_config_flag(c.flag);
    const PushConfig config = PushConfig::from(m);
    EXPECT_EQ(config.disable_push_title, c.disable_title) << c.flag;
    EXPECT_EQ(config.force_show_detail_content, c.show_detail) << c.flag;
  }
}

TEST(PushConfigTest, ReadsThePlatformParts) {
  // An absent optional means the part must stay unset. That differs from a part set without
  // values, which the rows write as IosConfig{}, no_vendor or HarmonyConfig{}.
  struct Case {
    std::string_view platform;
    std::optional<IosConfig> ios;
    std::optional<AndroidConfig> android;
    std::optional<HarmonyConfig> harmony;
  };
  const AndroidConfig no_vendor;
  // Any text that parses sets the Android part, even a bare 7; empty or broken text sets nothing.
  // For a repeated APNS or OHOS the first wins, for a repeated MI the last. An element with both
  // APNS and OHOS gives only the iOS part.
  const Case cases[] = {
      {"", {}, {}, {}},
      {"not json", {}, {}, {}},
      {R"([{"APNS":{"thread-id":"a"}},{"APNS":{"thread-id":"b"}}])",
       IosConfig{.thread_id = "a"},
       no_vendor,
       {}},
      {R"([{"MI":{"channelId":"a"}},{"MI":{"channelId":"b"}}])",
       {},
       AndroidConfig{.mi_config = MIConfig{"b"}},
       {}},
      {R"([{"APNS":{"thread-id":"a"},"OHOS":{"image":"i"}}])",
       IosConfig{.thread_id = "a"},
       no_vendor,
       {}},
      {R"([{"OHOS":{"image":"i"}},{"OHOS":{"image":"j"}}])",
       {},
       no_vendor,
       HarmonyConfig{.image_url = "i"}},
      // A vendor part that cannot be read drops every vendor part.
      {R"([{"HW":{"importance":5}},{"MI":{"channelId":"a"}}])", {}, no_vendor, {}},
      {R"({"MI":{"channelId":"a"}})", {}, no_vendor, {}},
      {R"(7)", {}, no_vendor, {}},
      // An unreadable iOS or HarmonyOS part is set without values.
      {R"([{"APNS":{"category":1}},{"OHOS":[]}])", IosConfig{}, no_vendor, HarmonyConfig{}},
      {R"([1,"x",{"APNS":{"category":null,"x":2}},{"VIVO":null,"FCM":{"imageUrl":"u"}}])",
       IosConfig{},
       AndroidConfig{.fcm_config = FCMConfig{.fcm_image_url = "u"}},
       {}},
  };
  for (const auto& c : cases) {
    const PushConfig config = PushConfig::from(message_with_platform(c.platform, "n"));
    EXPECT_EQ(config.ios_config.value(), c.ios) << c.platform;
    EXPECT_EQ(config.harmony_config.value(), c.harmony) << c.platform;
    auto android = config.android_config.value();
    if (c.android) {
      ASSERT_TRUE(android) << c.platform;
      EXPECT_EQ(android->notification_id, "n") << c.platform;
      // The id was checked just above and comes from the push id, not the platform text. It is
      // cleared so that the rows can be compared without repeating it.
      android->notification_id.clear();
    }
    EXPECT_EQ(android, c.android) << c.platform;
  }
}

TEST(PushConfigTest, ReadsBackWhatItWrites) {
  PushConfig config;
  config.ios_config.set(IosConfig{.thread_id = "t", .interruption_level = "passive"});
  config.android_config.set(AndroidConfig{.hw_config = HWConfig{.hw_image_url = "i"},
                                          .fcm_config = FCMConfig{.fcm_channel_id = "f"}});
  config.harmony_config.set(HarmonyConfig{.category = "c"});
  // No push id is passed, so the notification id stays empty on both sides. The platform text does
  // not carry it, and a non-empty id would not come back.
  const PushConfig read = PushConfig::from(message_with_platform(*config.to_string()));
  EXPECT_EQ(read.ios_config.value(), config.ios_config.value());
  EXPECT_EQ(read.android_config.value(), config.android_config.value());
  EXPECT_EQ(read.harmony_config.value(), config.harmony_config.value());
}

TEST(PushConfigTest, PartsAreWriteOnceAndCopiedDeeply) {
  PushConfig config;
  EXPECT_TRUE(config.push_title.set("first"));
  // A second set is refused through its return value and leaves the first text in place.
  EXPECT_FALSE(config.push_title.set("second"));
  EXPECT_EQ(config.push_title.value(), "first");

  PushConfig copy = config;
  EXPECT_EQ(copy, config);
  EXPECT_TRUE(copy.push_data.set("d"));
  EXPECT_FALSE(config.push_data.is_set());
  // The copy takes over the set state as well as the text, so a part set before copying cannot be
  // set again in the copy.
  EXPECT_FALSE(copy.push_title.set("other"));
  // Assigning a whole config replaces its parts, even set ones. Write-once limits set, not
  // assignment.
  copy = PushConfig{};
  EXPECT_FALSE(copy.push_title.is_set());
  EXPECT_EQ(config.push_title.value(), "first");

  // A move takes the parts along, still set once; moving an empty part in
  // empties the target.
  PushConfig source = config;
  PushConfig moved = std::move(source);
  EXPECT_EQ(moved, config);
  EXPECT_FALSE(moved.push_title.set("other"));
  PushConfig assigned;
  EXPECT_TRUE(assigned.push_data.set("d"));
  // push_data was set in the target but not in the source, so it must end up unset: assignment
  // replaces parts and does not merge them.
  assigned = std::move(moved);
  EXPECT_EQ(assigned, config);
  EXPECT_FALSE(assigned.push_data.is_set());
}

TEST(WriteOnceTest, RacingWritersLeaveExactlyOneValueAndReadersSeeItWhole) {
  constexpr int kRounds = 200;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A cell accepts one value in its life, so each round needs a fresh one to race on.
    common::WriteOnce<std::string> cell;
    std::atomic<int> accepted = 0;
    std::atomic<bool> torn = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // The writer number is captured by value because the loop changes it while the thread may
      // still be starting. The rest is shared by reference and outlives the threads through the
      // join below.
      threads.emplace_back([&, w] {
        // Long enough to live on the heap, so a torn read would show.
        if (cell.set(std::string(64, static_cast<char>('a' + w)))) ++accepted;
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // A null pointer just means that no writer has finished yet, which is no error.
        if (const std::string* v = cell.get()) {
          // Each writer stores 64 copies of its own letter, so a wrong length or a second letter
          // would reveal a half-written or mixed value.
          if (v->size() != 64 || v->find_first_not_of((*v)[0]) != std::string::npos) torn = true;
        }
      }
    });
    // Joining comes first: the threads refer to locals of this round, and the counters are final
    // only once all writers are done.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_FALSE(torn);
    ASSERT_TRUE(cell.is_set());
  }
}

}  // namespace
}  // namespace vlim
