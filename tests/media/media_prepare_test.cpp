// The image, GIF and file preparations as the send task runs them: on a
// runtime, with the blocking pool and real files in a temporary folder; and
// the opening and measuring of a media message's file.

#include "engine/src/vmsp/message/content/media_prepare.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/content/gif_message.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "tests/media/media_engine.h"
#include "tests/media/media_test_util.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using test::MediaEngine;

namespace fs = std::filesystem;

// A 4000 x 3000 photo, made once.
const std::string& photo_jpeg() {
  // 4000 x 3000 is 4:3, which the expected copy and thumbnail sizes rely on. The same bytes serve
  // later as the reference for the host's untouched file.
  static const std::string bytes = test::jpeg_bytes(4000, 3000);
  return bytes;
}

// A message without a thumbnail gives 0 x 0, the same value encoded_size returns for bytes it
// cannot read, so comparing with a real size fails in both cases.
test::EncodedSize thumbnail_size(const ImageMessage& m) {
  return m.base64 ? test::encoded_size(test::base64_decode(*m.base64)) : test::EncodedSize{};
}

TEST(ImagePrepareTest, CompressedCopyAndThumbnailOfAPhoto) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  const std::string host = engine.file("photo.jpg");
  test::write_file(host, photo_jpeg());

  const std::string stem = engine.image_folder() + "/" + build_image_save_file_name(host);
  // Both rounds prepare the same host file. The first copy is still in the folder when the second
  // round runs, so the second copy has to take the "(1)" name.
  for (const std::string& expected : {stem + ".jpg", stem + "(1).jpg"}) {
    // A fresh message is needed each round, because prepare replaces local_path with the copy's
    // path and fills in base64.
    ImageMessage image;
    image.local_path = host;
    ASSERT_EQ(engine.prepare(image), Result<void>{});
    EXPECT_EQ(image.local_path, expected);
    // The aspect ratio is kept: 1080 / 4000 = 0.27 and 3000 x 0.27 = 810. For the thumbnail, 240 /
    // 4000 = 0.06 and 3000 x 0.06 = 180.
    EXPECT_EQ(test::encoded_size(test::read_file(expected)), (test::EncodedSize{1080, 810}));
    EXPECT_EQ(thumbnail_size(image), (test::EncodedSize{240, 180}));
    // The base64 text has to be one unbroken line.
    EXPECT_EQ(image.base64->find_first_of("\r\n"), std::string::npos);
    // Each preparation is expected to leave two records: first the origin path alone, then the
    // origin path together with the path finally chosen, which includes any number added to the
    // name.
    EXPECT_EQ(engine.records(2),
              (std::vector<std::pair<std::string, std::string>>{
                  {"P-save_compressed_image-S", R"({"origin_path":")" + host + R"("})"},
                  {"P-save_compressed_image-S",
                   R"({"origin_path":")" + host + R"(","new_path":")" + expected + R"("})"}}));
  }
  // The host's file must be byte for byte what was written, after two preparations that read from
  // it.
  EXPECT_EQ(test::read_file(host), photo_jpeg());
  EXPECT_TRUE(log.take().empty());
}

TEST(ImagePrepareTest, WhatPassesWithoutACopy) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  const std::string tall = engine.file("tall.png");
  test::write_file(tall, test::png_bytes(200, 1000));

  // The full image: only a thumbnail, cut from the middle.
  ImageMessage full;
  full.local_path = tall;
  full.is_original = true;
  ASSERT_EQ(engine.prepare(full), Result<void>{});
  EXPECT_EQ(full.local_path, tall);
  // At a width of 100 the whole 200 x 1000 image would be 500 high; the thumbnail keeps 240 of
  // that.
  EXPECT_EQ(thumbnail_size(full), (test::EncodedSize{100, 240}));
  // No copy is made for a full image, so the image folder is not even created.
  EXPECT_FALSE(fs::exists(engine.image_folder()));

  // A thumbnail held already, or an uploaded image: nothing is done.
  ImageMessage with_thumbnail;
  with_thumbnail.local_path = tall;
  with_thumbnail.base64 = "";
  ImageMessage uploaded;
  uploaded.remote_url = "https://i";
  // Pointers let prepare work on the messages themselves, and comparing each with its earlier copy
  // catches a change in any compared field.
  for (ImageMessage* m : {&with_thumbnail, &uploaded}) {
    const ImageMessage before = *m;
    EXPECT_EQ(engine.prepare(*m), Result<void>{});
    EXPECT_EQ(*m, before);
  }
  EXPECT_FALSE(fs::exists(engine.image_folder()));

  ImageMessage no_path;
  EXPECT_EQ(engine.prepare(no_path), std::unexpected(EngineError::InvalidArgumentMediaLocalPath));
  // This is the first take of the test, so a count of one also shows that the three successful
  // preparations above logged nothing.
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentMediaLocalPath, "));
}

TEST(ImagePrepareTest, AlphaAndGreyImagesGetJpegCopies) {
  MediaEngine engine;
  // Neither source has three components: the PNG has four and the JPEG one. Both must still come
  // out as a JPEG copy with a readable thumbnail.
  for (const auto& [name, bytes] : {std::pair{"alpha.png", test::png_bytes(300, 200, 4)},
                                    std::pair{"grey.jpg", test::grey_jpeg_bytes(90, 400)}}) {
    ImageMessage image;
    image.local_path = engine.file(name);
    test::write_file(image.local_path, bytes);
    ASSERT_EQ(engine.prepare(image), Result<void>{}) << name;
    // local_path now names the copy. FF D8 FF is how a JPEG starts, whereas the PNG source starts
    // with 89, so for alpha.png this proves a conversion.
    EXPECT_EQ(test::read_file(image.local_path).substr(0, 3), "\xFF\xD8\xFF") << name;
    EXPECT_NE(thumbnail_size(image), test::EncodedSize{}) << name;
  }
}

// A copy that cannot be made is given up and the host's file is sent; only
// the thumbnail's failure fails the preparation.
TEST(ImagePrepareTest, UndecodableImageLeavesNoCopyAndFailsAtTheThumbnail) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  ImageMessage image;
  image.local_path = engine.file("broken.jpg");
  // The first 300 bytes still begin like a JPEG but stop before the pixel data, so the file exists
  // and opens yet cannot be decoded.
  test::write_file(image.local_path, test::jpeg_bytes(64, 64).substr(0, 300));
  EXPECT_EQ(engine.prepare(image), std::unexpected(EngineError::InvalidArgumentMediaLocalPath));
  EXPECT_EQ(image.local_path, engine.file("broken.jpg"));
  EXPECT_FALSE(image.base64);
  // The abandoned copy must not leave a partial or empty file behind in the image folder.
  EXPECT_EQ(engine.files_in_image_folder(), 0u);
  // Two failed opens (copy, then thumbnail), two records each.
  EXPECT_EQ(log.take().size(), 4u);
}

TEST(ImagePrepareTest, ImageFolderThatCannotBeMadeFails) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  // A regular file stands where the storage folder should be, so no folder can be created beneath
  // it.
  test::write_file(engine.file("not-a-folder"), "x");
  engine.set_file_path(engine.file("not-a-folder"));
  ImageMessage image;
  image.local_path = engine.file("photo.jpg");
  test::write_file(image.local_path, test::jpeg_bytes(50, 50));
  EXPECT_EQ(engine.prepare(image), std::unexpected(EngineError::InvalidArgumentFileStoragePath));
  // Unlike an undecodable image, a missing folder does not fall back to the host's file: the
  // preparation stops before the thumbnail, although this photo could be decoded.
  EXPECT_FALSE(image.base64);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentFileStoragePath, "));
}

// A name taken by a link (even one that leads nowhere) is never written
// through: the copy takes the next number.
TEST(ImagePrepareTest, CopyNeverWritesThroughALink) {
  MediaEngine engine;
  const std::string host = engine.file("photo.jpg");
  test::write_file(host, test::jpeg_bytes(50, 50));
  const std::string stem = engine.image_folder() + "/" + build_image_save_file_name(host);
  fs::create_directories(engine.image_folder());
  const std::string victim = engine.file("victim");
  // The link's target does not exist, so a check that follows links would report the name as free.
  // The folder made next takes the "(1)" name, which leaves "(2)" as the first free one.
  fs::create_symlink(victim, stem + ".jpg");
  fs::create_directory(stem + "(1).jpg");

  ImageMessage image;
  image.local_path = host;
  ASSERT_EQ(engine.prepare(image), Result<void>{});
  EXPECT_EQ(image.local_path, stem + "(2).jpg");
  // Writing through the link would have created this file.
  EXPECT_FALSE(fs::exists(victim));
}

// The limit is inclusive and counted in units of 1024 bytes. Without navigation data it is 3 x
// 1024 x 1024 = 3,145,728 bytes; with 2048 set it is 2048 x 1024 = 2,097,152. One byte more fails
// in each case.
TEST(GifPrepareTest, SizeLimitFromTheNavigationData) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  struct Case {
    std::optional<std::int64_t> gif_kb;  // navigation data only when set
    std::uint64_t bytes;
    Result<void> result;
  };
  const Case cases[] = {
      {std::nullopt, 3'145'728, {}},
      {std::nullopt, 3'145'729, std::unexpected(EngineError::GifMessageSizeOutOfLimit)},
      {2048, 2'097'152, {}},
      {2048, 2'097'153, std::unexpected(EngineError::GifMessageSizeOutOfLimit)},
  };
  // The hosts' paths share their first 24 bytes, so their copies share a
  // stem and are numbered.
  int copies = 0;
  for (const auto& c : cases) {
    // The engine is shared by all cases and keeps this setting, so the cases without navigation
    // data have to come first in the table.
    if (c.gif_kb) engine.set_navi(c.gif_kb, 300);
    const std::string host = engine.file("anim-" + std::to_string(c.bytes) + ".gif");
    const std::string suffix = copies == 0 ? "" : "(" + std::to_string(copies) + ")";
    ++copies;
    test::write_file(host, std::string(c.bytes, 'g'));
    GifMessage gif;
    gif.local_path = host;
    gif.width = gif.height = 1;  // no decoding of this stand-in
    EXPECT_EQ(engine.prepare(gif), c.result) << c.bytes;
    // The copy stays and is the local path, also above the limit.
    EXPECT_EQ(gif.local_path,
              engine.image_folder() + "/" + build_gif_save_file_name(host) + suffix + ".gif");
    // The size started at 0 and is filled in from the file even when the limit then rejects it.
    // The media name comes from the host's file, not from the numbered copy.
    EXPECT_EQ(gif.size, c.bytes);
    EXPECT_EQ(gif.media_name, fs::path(host).filename().string());
    EXPECT_EQ(fs::file_size(gif.local_path), c.bytes);
    EXPECT_EQ(test::read_file(host), std::string(c.bytes, 'g'));
    if (!c.result) {
      // Records are taken only after a failing case, so a count of one also shows that the passing
      // case before it logged nothing.
      const auto records = log.take();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].text.starts_with("Error: GifMessageSizeOutOfLimit, "));
    }
  }
  EXPECT_TRUE(log.take().empty());
}

TEST(GifPrepareTest, GivenValuesStandAndMissingOnesAreMeasured) {
  MediaEngine engine;
  const std::string host = engine.file("anim.gif");
  test::write_file(host, test::gif_bytes(7, 5));

  struct Case {
    std::uint64_t size;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t size_after;
    std::uint32_t width_after;
    std::uint32_t height_after;
    std::string copy;
  };
  const std::string stem = engine.image_folder() + "/" + build_gif_save_file_name(host);
  const std::uint64_t len = test::gif_bytes(7, 5).size();
  // In the second row a height of 50 without a width does not stand: both are measured and 50
  // becomes 5. In the third row all three values are given and kept, although they do not match
  // the 7 x 5 file.
  const Case cases[] = {
      {0, 0, 0, len, 7, 5, stem + ".gif"},
      {0, 0, 50, len, 7, 5, stem + "(1).gif"},
      {10, 9, 8, 10, 9, 8, stem + "(2).gif"},
  };
  for (const auto& c : cases) {
    GifMessage gif;
    gif.local_path = host;
    gif.size = c.size;
    gif.width = c.width;
    gif.height = c.height;
    ASSERT_EQ(engine.prepare(gif), Result<void>{});
    EXPECT_EQ(gif.local_path, c.copy);
    EXPECT_EQ(gif.size, c.size_after);
    EXPECT_EQ(gif.width, c.width_after);
    EXPECT_EQ(gif.height, c.height_after);
  }
  // A size from the host stands in for the file's: 10 bytes pass for 5 MB.
  const std::string big = engine.file("big.gif");
  // 5,000,000 bytes are above the default limit of 3,145,728, so this would fail if the file
  // itself were measured.
  test::write_file(big, std::string(5'000'000, 'g'));
  GifMessage trusted;
  trusted.local_path = big;
  trusted.size = 10;
  trusted.width = trusted.height = 1;
  EXPECT_EQ(engine.prepare(trusted), Result<void>{});
}

TEST(GifPrepareTest, MissingSourceAndUploadedGif) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  GifMessage missing;
  missing.local_path = engine.file("gone.gif");
  // The media name and the image folder are already in place when the copy fails, but local_path
  // keeps the host's path because no copy exists to replace it.
  EXPECT_EQ(engine.prepare(missing), std::unexpected(EngineError::InvalidArgumentMediaLocalPath));
  EXPECT_EQ(missing.local_path, engine.file("gone.gif"));
  EXPECT_EQ(missing.media_name, "gone.gif");
  EXPECT_TRUE(fs::is_directory(engine.image_folder()));
  EXPECT_EQ(engine.files_in_image_folder(), 0u);
  EXPECT_EQ(log.take().size(), 1u);

  GifMessage uploaded;
  uploaded.remote_url = "https://g";
  // 2^40 bytes are far above any limit used here; with a remote URL set, the size is not checked
  // and the message stays as it was.
  uploaded.size = 1ull << 40;
  const GifMessage before = uploaded;
  EXPECT_EQ(engine.prepare(uploaded), Result<void>{});
  EXPECT_EQ(uploaded, before);
}

TEST(FilePrepareTest, MeasuredOnThePool) {
  MediaEngine engine;
  FileMessage file;
  file.local_path = engine.file("notes.txt");
  test::write_file(file.local_path, "hello");
  ASSERT_EQ(engine.prepare(file), Result<void>{});
  EXPECT_EQ(file.media_name, "notes.txt");
  // The type is the extension without its dot.
  EXPECT_EQ(file.file_type, "txt");
  EXPECT_EQ(file.size, 5u);
}

TEST(MediaFileTest, SizeOfWhatThePathNames) {
  auto& log = test::DevLogRecorder::install();
  MediaEngine engine;
  test::write_file(engine.file("five"), "12345");
  test::write_file(engine.file("empty"), "");
  // A link is followed: the expected size is the 5 bytes of its target.
  fs::create_symlink(engine.file("five"), engine.file("link"));
  fs::create_directory(engine.file("folder"));
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever. The lookup has to return an error instead of hanging.
  ASSERT_EQ(::mkfifo(engine.file("fifo").c_str(), 0600), 0);
  // The engine's pool: it outlives the runtime's threads (see MediaEngine).
  BlockingPool& pool = engine.pool();
  struct Case {
    std::string path;
    Result<std::uint64_t> size;
  };
  const auto bad = std::unexpected(EngineError::InvalidArgumentMediaLocalPath);
  const Case cases[] = {
      {engine.file("five"), 5u},    {engine.file("empty"), 0u},    {engine.file("link"), 5u},
      {engine.file("folder"), bad}, {engine.file("missing"), bad}, {"", bad},
      {engine.file("fifo"), bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.rt().run(get_file_size(pool, c.path)), c.size) << c.path;
    // Taking the records in every round keeps the counts separate: none for a size that was found,
    // one for a failure.
    const auto records = log.take();
    ASSERT_EQ(records.size(), c.size ? 0u : 1u) << c.path;
    if (!c.size) {
      EXPECT_TRUE(records[0].text.starts_with("Error: InvalidArgumentMediaLocalPath, "));
    }
  }

  FileMessage file;
  file.local_path = engine.file("five");
  auto opened = engine.rt().run(get_file_from_message_content(pool, file));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->metadata.len, 5u);
  char head[2] = {};
  // The returned descriptor is open for reading and positioned at the start, so the first two
  // bytes of "12345" come back.
  EXPECT_EQ(::read(opened->file.get(), head, 2), 2);
  EXPECT_EQ(std::string_view(head, 2), "12");

  // A kind without a local file.
  TextMessage text;
  EXPECT_EQ(engine.rt().run(get_file_from_message_content(pool, text)).error(),
            EngineError::InvalidArgumentMediaLocalPath);
  EXPECT_EQ(log.take().size(), 1u);
}

}  // namespace
}  // namespace vlim
