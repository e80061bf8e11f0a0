// The preparation a send runs on its message before storing it: each content
// reaches its kind's preparation by object name, a content of another kind
// is refused, and a host's media kind gets its name from its file.

#include "engine/src/vmsp/message/handle_message_send.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/hqvc_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/sight_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/content/undef_media_message.h"
#include "engine/src/vmsp/message/content/voice_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/media/media_engine.h"
#include "tests/media/media_test_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

namespace fs = std::filesystem;

// Looks the type up in the engine's own table, so its flags are the ones a real send would carry.
// The app: kinds are not taken from here; their test builds each MessageType by hand.
MessageType type_of(std::string_view name) {
  return InnerMessageContentRegister::support_message_type().at(std::string(name)).msg_type;
}

// The type and the content object are passed separately and not checked against each other, which
// lets a test pair a media name with an object of another kind.
MessageBox box_of(MessageType type, std::unique_ptr<MessageContentTrait> content) {
  return MessageBox::new_(ConversationType::Private, "peer", "",
                          MessageContent(std::move(type), std::nullopt, std::move(content)));
}

// The kind is moved into the box, so what the preparation changes shows up there and not in the
// caller's variable; tests read it back through kind_of.
template <class Kind>
MessageBox box_of(std::string_view name, Kind kind) {
  return box_of(type_of(name), std::make_unique<Kind>(std::move(kind)));
}

template <class Kind>
const Kind& kind_of(const MessageBox& box) {
  // The result of content_as is dereferenced unchecked, so Kind must be the class the box really
  // holds. The reference points into the box and lives no longer than it.
  return *box.content.content_as<Kind>();
}

class SendPrepare : public ::testing::Test {
 protected:
  // Runs the preparation on the engine's runtime and returns its result once it has ended. The box
  // goes in by reference and is edited in place, so after a call it shows the changes even when
  // the result is an error.
  Result<void> prepare(MessageBox& box, Millis sight_wait = Millis{2000}) {
    return engine.rt().run(MessageHandler::handle_send_message(engine.shared(sight_wait), box));
  }

  // Declared before the engine because members are initialised in that order: the recorder is in
  // place before the engine is built.
  test::DevLogRecorder& log = test::DevLogRecorder::install();
  test::MediaEngine engine;
};

TEST_F(SendPrepare, AContentOfAnotherKindIsRefusedUnderEveryMediaName) {
  for (const char* name :
       {"VL:ImgMsg", "VL:FileMsg", "VL:HQVCMsg", "VL:VcMsg", "VL:GIFMsg", "VL:SightMsg"}) {
    SCOPED_TRACE(name);
    TextMessage text;
    text.content = "hi";
    // The type is the media one while the object is a TextMessage, so the refusal can only come
    // from comparing the object with what the name calls for.
    auto box = box_of(type_of(name), std::make_unique<TextMessage>(text));
    EXPECT_EQ(prepare(box),
              Result<void>(std::unexpected(EngineError::InvalidArgumentMessageContent)));
  }
  // A text passes untouched.
  TextMessage text;
  text.content = "hi";
  auto box = box_of("VL:TxtMsg", text);
  EXPECT_EQ(prepare(box), Result<void>{});
  EXPECT_EQ(kind_of<TextMessage>(box).content, "hi");
  // Counts for the whole test: neither the six refused messages nor the text left a file behind.
  EXPECT_EQ(engine.files_in_image_folder(), 0u);
}

TEST_F(SendPrepare, AHostMediaKindNeedsAFileUntilItHasAUrl) {
  // The first flag after Save marks a media kind: app:Clip has it, app:Note does not, and
  // app:Unknown, used further down, is never registered.
  engine.shared()->message_context.register_message_type(
      MessageType{"app:Clip", MessageFlag::Save, true, false, false});
  engine.shared()->message_context.register_message_type(
      MessageType{"app:Note", MessageFlag::Save, false, false, false});
  // The content class is the same for each name, so the differing results below come from the type
  // and the JSON alone.
  const auto custom = [](std::string_view name, std::string json) {
    return box_of(
        MessageType{std::string(name), MessageFlag::Save, name == "app:Clip", false, false},
        std::make_unique<UndefMediaMessage>(std::move(json)));
  };

  auto empty = custom("app:Clip", "{}");
  EXPECT_EQ(prepare(empty),
            Result<void>(std::unexpected(EngineError::InvalidArgumentMediaLocalPath)));

  // A URL is enough without a file. The name stays empty, since there is no path to take it from.
  auto uploaded = custom("app:Clip", R"({"remoteUrl":"https://cdn/x"})");
  EXPECT_EQ(prepare(uploaded), Result<void>{});
  EXPECT_EQ(uploaded.content.content().get_media_name(), "");

  // The test never creates this file: the name is the last component of the path text, so
  // /a/b/clip.dat gives clip.dat.
  auto local = custom("app:Clip", R"({"localPath":"/a/b/clip.dat"})");
  EXPECT_EQ(prepare(local), Result<void>{});
  EXPECT_EQ(local.content.content().get_media_name(), "clip.dat");

  // A name the host gave wins over the one the path would give.
  auto named = custom("app:Clip", R"({"localPath":"/a/b/clip.dat","name":"mine"})");
  EXPECT_EQ(prepare(named), Result<void>{});
  EXPECT_EQ(named.content.content().get_media_name(), "mine");

  // The path is not empty, but its last component names no file, so it is refused with the same
  // error as a missing path.
  auto no_name = custom("app:Clip", R"({"localPath":"/a/b/.."})");
  EXPECT_EQ(prepare(no_name),
            Result<void>(std::unexpected(EngineError::InvalidArgumentMediaLocalPath)));

  // Not media, or not known at all: nothing to check.
  for (const char* name : {"app:Note", "app:Unknown"}) {
    auto other = custom(name, "{}");
    EXPECT_EQ(prepare(other), Result<void>{});
  }
  // A host's media kind carried in another content type.
  TextMessage text;
  // The error is about the content, not the path: the class of the object is checked before a
  // local path could be asked for.
  auto wrong = box_of(MessageType{"app:Clip", MessageFlag::Save, true, false, false},
                      std::make_unique<TextMessage>(text));
  EXPECT_EQ(prepare(wrong),
            Result<void>(std::unexpected(EngineError::InvalidArgumentMessageContent)));
}

TEST_F(SendPrepare, ImagesAndFilesReachTheirPreparations) {
  const std::string photo = engine.file("photo.png");
  test::write_file(photo, test::png_bytes(200, 150));
  ImageMessage full;
  full.local_path = photo;
  full.is_original = true;
  auto image = box_of("VL:ImgMsg", full);
  ASSERT_EQ(prepare(image), Result<void>{});
  const auto& prepared = kind_of<ImageMessage>(image);
  EXPECT_EQ(prepared.local_path, photo);
  ASSERT_TRUE(prepared.base64);
  // Decodes the thumbnail and measures it: a 200 by 150 source keeps its dimensions.
  EXPECT_EQ(test::encoded_size(test::base64_decode(*prepared.base64)),
            (test::EncodedSize{200, 150}));
  EXPECT_EQ(engine.files_in_image_folder(), 0u);

  // An undecodable image: its compression is given up, the thumbnail fails.
  const std::string broken = engine.file("broken.jpg");
  test::write_file(broken, "not an image");
  ImageMessage bad;
  bad.local_path = broken;
  auto bad_box = box_of("VL:ImgMsg", bad);
  EXPECT_EQ(prepare(bad_box),
            Result<void>(std::unexpected(EngineError::InvalidArgumentMediaLocalPath)));
  // After the failure the path still names the host's file, not a compressed copy.
  EXPECT_EQ(kind_of<ImageMessage>(bad_box).local_path, broken);

  // The name has no extension, so the file type falls back to bin, while the size is measured from
  // the 1234 bytes on disk and the name comes from the path.
  const std::string data = engine.file("README");
  test::write_file(data, std::string(1234, 'x'));
  FileMessage plain;
  plain.local_path = data;
  auto file = box_of("VL:FileMsg", plain);
  ASSERT_EQ(prepare(file), Result<void>{});
  EXPECT_EQ(kind_of<FileMessage>(file).file_type, "bin");
  EXPECT_EQ(kind_of<FileMessage>(file).size, 1234u);
  EXPECT_EQ(kind_of<FileMessage>(file).media_name, "README");
}

// Tries both sides of each bound, for both voice kinds: 0 and 61 are refused, 1 and 60 pass.
TEST_F(SendPrepare, VoiceDurationsRunFromOneToSixtySeconds) {
  const struct {
    std::uint32_t seconds;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {60, true}, {61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const Result<void> expected =
        c.ok ? Result<void>{}
             : Result<void>(std::unexpected(EngineError::InvalidArgumentAudioDuration));
    VoiceMessage voice;
    voice.duration = c.seconds;
    auto box = box_of("VL:VcMsg", voice);
    EXPECT_EQ(prepare(box), expected);
    HQVoiceMessage hq;
    hq.duration = c.seconds;
    hq.local_path = "/voice/a.aac";
    auto hq_box = box_of("VL:HQVCMsg", hq);
    EXPECT_EQ(prepare(hq_box), expected);
  }
  const auto texts = log.take();
  ASSERT_FALSE(texts.empty());
  // The first record has to come from the first case of the loop, the voice of 0 seconds.
  EXPECT_NE(texts.front().text.find("invalid 'content.duration': 0"), std::string::npos);
}

TEST_F(SendPrepare, GifsAreCopiedAndHeldToTheNavigationLimit) {
  engine.set_navi(1, 300);  // 1 KiB
  const std::string gif = test::gif_bytes(2, 2);
  // Guards the padding below: size - gif.size() is unsigned and would wrap round to a huge count
  // if the GIF were larger than 1024 bytes.
  ASSERT_LT(gif.size(), 1024u);
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    const std::string source = engine.file("anim" + std::to_string(size) + ".gif");
    // Zero bytes after the GIF bring the file to exactly 1024 or 1025 bytes, the limit itself and
    // one byte past it.
    test::write_file(source, gif + std::string(size - gif.size(), '\0'));
    GifMessage g;
    g.local_path = source;
    auto box = box_of("VL:GIFMsg", g);
    const Result<void> expected =
        size == 1024 ? Result<void>{}
                     : Result<void>(std::unexpected(EngineError::GifMessageSizeOutOfLimit));
    EXPECT_EQ(prepare(box), expected);
    const auto& copied = kind_of<GifMessage>(box);
    // Holds for the refused size too: the path already points at the copy when the limit turns the
    // message down.
    EXPECT_TRUE(copied.local_path.starts_with(engine.image_folder() + "/"));
    EXPECT_EQ(test::read_file(copied.local_path).size(), size);
  }
  // One copy for each size; the refused one stays in the folder.
  EXPECT_EQ(engine.files_in_image_folder(), 2u);
}

// The copy claims its name exclusively: a file or a link that took a name
// first moves the copy on to the next number and is left as it was.
TEST_F(SendPrepare, ACopyNeverWritesOverANameTakenFirst) {
  const std::string source = engine.file("anim.gif");
  test::write_file(source, test::gif_bytes(3, 3));
  const std::string victim = engine.file("victim");
  test::write_file(victim, "keep");
  fs::create_directories(engine.image_folder());
  const std::string stem = engine.image_folder() + "/" + build_gif_save_file_name(source);
  test::write_file(stem + ".gif", "first");
  // The second name is a link to another file. A copy that followed it would overwrite the victim,
  // which is why the victim's text is checked at the end.
  ASSERT_EQ(::symlink(victim.c_str(), (stem + "(1).gif").c_str()), 0);

  GifMessage g;
  g.local_path = source;
  auto box = box_of("VL:GIFMsg", g);
  ASSERT_EQ(prepare(box), Result<void>{});
  EXPECT_EQ(kind_of<GifMessage>(box).local_path, stem + "(2).gif");
  EXPECT_EQ(test::read_file(stem + ".gif"), "first");
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_EQ(kind_of<GifMessage>(box).width, 3u);
}

TEST_F(SendPrepare, ShortVideosWithoutNavigationData) {
  const std::string video = engine.file("clip.mp4");
  test::write_file(video, std::string(100, 'v'));
  const struct {
    std::uint32_t seconds;
    EngineError error;
  } uploaded[] = {{300, EngineError::Success}, {301, EngineError::SightMsgDurationLimit}};
  // These messages have a URL and no local path, so the duration alone decides: 300 seconds pass,
  // 301 do not.
  for (const auto& c : uploaded) {
    SightMessage sight;
    sight.duration = c.seconds;
    sight.remote_url = "https://cdn/clip.mp4";
    auto box = box_of("VL:SightMsg", sight);
    EXPECT_EQ(prepare(box), c.error == EngineError::Success
                                ? Result<void>{}
                                : Result<void>(std::unexpected(c.error)));
  }
  // Without the host's compression callback a video to be compressed fails.
  SightMessage local;
  local.duration = 10;
  local.local_path = video;
  auto box = box_of("VL:SightMsg", local);
  // The duration of 10 is within the limit, so the error comes from the compression. The wait is
  // cut from the default 2000 ms to 50 ms to keep the test short.
  EXPECT_EQ(prepare(box, Millis{50}),
            Result<void>(std::unexpected(EngineError::SightMessageCompressError)));
  // The original is sent as it is, with its size measured.
  auto original = box_of("VL:SightMsg", local);
  // Set on the object inside the box, because box_of copied `local` and a change to the variable
  // would not reach it.
  original.content.content_as<SightMessage>()->is_original = true;
  EXPECT_EQ(prepare(original), Result<void>{});
  EXPECT_EQ(kind_of<SightMessage>(original).size, 100u);
  EXPECT_EQ(kind_of<SightMessage>(original).media_name, "clip.mp4");
}

}  // namespace
}  // namespace vlim
