// Decoding, the thumbnail geometry on generated images, and the two-step
// open with its records.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/src/vmsp/message/content/image_processing.h"
#include "tests/media/media_test_util.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vlim {
namespace {

using test::coded_image;

struct Size {
  std::uint32_t w;
  std::uint32_t h;
  bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Size& s) {
  return out << s.w << "x" << s.h;
}

Size size_of(const Image& image) {
  return {image.width(), image.height()};
}

// Red rises along x and green along y over the whole image, without the
// wrap-around of coded_image: resampled regions can be compared by value.
Image smooth_image(std::uint32_t w, std::uint32_t h) {
  Image image(w, h, 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = image.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = static_cast<unsigned char>(x * 255 / std::max<std::uint32_t>(w - 1, 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max<std::uint32_t>(h - 1, 1));
      p[2] = 128;
    }
  }
  return image;
}

int pixel(const Image& image, std::uint32_t x, std::uint32_t y, int channel) {
  return image
      .data()[(static_cast<std::size_t>(y) * image.width() + x) * image.channels() + channel];
}

// A PNG whose header claims 12000 x 12000 pixels (144 megapixels).
std::string huge_png_header() {
  std::string png = test::png_bytes(1, 1);
  png[16] = png[20] = 0;
  png[17] = png[21] = 0;
  png[18] = png[22] = static_cast<char>(12000 >> 8);
  png[19] = png[23] = static_cast<char>(12000 & 0xFF);
  return png;
}

// A grey JPEG whose second Huffman table claims 16 x 255 codes.
std::string oversized_huffman_table() {
  std::string jpeg = test::grey_jpeg_bytes(8, 8);
  const std::size_t second = jpeg.find("\xFF\xC4", jpeg.find("\xFF\xC4") + 2);
  for (std::size_t k = 0; k < 16; ++k) jpeg[second + 5 + k] = '\xFF';
  return jpeg;
}

// A grey JPEG with a Huffman segment too short for its table: the decoder
// takes the counts from the bytes after it, here a comment of 0xFF bytes.
std::string huffman_counts_past_the_segment() {
  std::string jpeg = test::grey_jpeg_bytes(8, 8);
  const std::string extra = std::string("\xFF\xC4\x00\x03\x00", 5) +
                            std::string("\xFF\xFE\x00\x12", 4) + std::string(16, '\xFF');
  jpeg.insert(jpeg.find("\xFF\xC0"), extra);
  return jpeg;
}

// A PNG whose data chunk claims 2 GB.
std::string png_chunk_longer_than_the_file() {
  std::string png = test::png_bytes(4, 4);
  const std::size_t idat = png.find("IDAT") - 4;
  png.replace(idat, 4, "\x7F\xFF\xFF\xF0");
  return png;
}

TEST(ImageProcessingTest, ThumbnailSizes) {
  struct Case {
    Size image;
    Size thumbnail;
  };
  const Case cases[] = {
      {{4000, 3000}, {240, 180}},
      {{1080, 810}, {240, 180}},
      {{200, 150}, {200, 150}},
      {{240, 240}, {240, 240}},
      {{100, 500}, {100, 240}},
      {{600, 100}, {240, 100}},
      {{300, 50}, {240, 100}},
      {{1000, 5000}, {100, 240}},
      {{600, 250}, {240, 100}},
      {{1000, 300}, {240, 100}},
      {{1000, 500}, {240, 120}},
      {{100, 1000}, {100, 240}},
      {{60000, 2}, {240, 100}},
      {{2, 60000}, {100, 240}},
      // Single-precision truncation leaves the scaled strip 238 x 99: the cut
      // keeps all of it instead of wrapping outside the image and keeping
      // nothing.
      {{411, 171}, {238, 99}},
  };
  for (const auto& c : cases) {
    const Image thumbnail = make_thumbnail(coded_image(c.image.w, c.image.h), 240, 100);
    EXPECT_EQ(size_of(thumbnail), c.thumbnail) << c.image;
    // What is sent is a JPEG of exactly that size.
    const auto jpeg = encode_jpeg(thumbnail, 30);
    ASSERT_TRUE(jpeg) << c.image;
    EXPECT_EQ(test::encoded_size(*jpeg),
              (test::EncodedSize{static_cast<int>(c.thumbnail.w), static_cast<int>(c.thumbnail.h)}))
        << c.image;
  }
}

TEST(ImageProcessingTest, ReductionsAndCutsByThemselves) {
  EXPECT_EQ(size_of(handle_image_reduce_long_to_size(coded_image(4000, 3000), 1080)),
            (Size{1080, 810}));
  EXPECT_EQ(size_of(handle_image_reduce_long_to_size(coded_image(500, 400), 1080)),
            (Size{1080, 864}));
  EXPECT_EQ(size_of(handle_image_reduce_short_to_size(coded_image(300, 50), 100)),
            (Size{600, 100}));
  EXPECT_EQ(size_of(handle_image_reduce_short_to_size(coded_image(1000, 300), 100)),
            (Size{333, 100}));
  // A box side truncated to 0 still leaves a pixel, and the strip its length.
  EXPECT_EQ(size_of(handle_image_reduce_long_to_size(coded_image(60000, 2), 1080)),
            (Size{1080, 1}));
  EXPECT_EQ(size_of(handle_image_cut_long_to_size(coded_image(238, 99), 240, 100)),
            (Size{238, 99}));

  // Centred cuts copy pixels exactly; an odd surplus leaves the extra pixel
  // on the far side.
  const Image portrait = handle_image_cut_long_to_size(coded_image(100, 500), 240, 100);
  EXPECT_EQ(size_of(portrait), (Size{100, 240}));
  EXPECT_EQ(pixel(portrait, 0, 0, 1), 130);
  EXPECT_EQ(pixel(portrait, 99, 239, 1), (130 + 239) & 0xFF);
  const Image landscape = handle_image_cut_long_to_size(coded_image(601, 100), 240, 100);
  EXPECT_EQ(size_of(landscape), (Size{240, 100}));
  EXPECT_EQ(pixel(landscape, 0, 0, 0), 180);
  const Image square = handle_image_cut_long_to_size(coded_image(300, 300), 240, 100);
  EXPECT_EQ(size_of(square), (Size{100, 240}));
  EXPECT_EQ(pixel(square, 0, 0, 1), 30);
}

// The elongated thumbnail cuts in the source, yet gives what scaling the whole
// image and then cutting gives.
TEST(ImageProcessingTest, ElongatedThumbnailMatchesScaleThenCut) {
  for (const Size s : {Size{1000, 300}, Size{300, 50}, Size{120, 700}}) {
    const Image fused = make_thumbnail(smooth_image(s.w, s.h), 240, 100);
    const Image two_step = handle_image_cut_long_to_size(
        handle_image_reduce_short_to_size(smooth_image(s.w, s.h), 100), 240, 100);
    ASSERT_EQ(size_of(fused), size_of(two_step)) << s;
    int worst = 0;
    for (std::uint32_t y = 0; y < fused.height(); ++y) {
      for (std::uint32_t x = 0; x < fused.width(); ++x) {
        for (int c = 0; c < 3; ++c) {
          worst = std::max(worst, std::abs(pixel(fused, x, y, c) - pixel(two_step, x, y, c)));
        }
      }
    }
    EXPECT_LE(worst, 2) << s;
  }
}

TEST(ImageProcessingTest, DecodesByTheSignature) {
  struct Case {
    std::string_view name;
    std::string bytes;
    Size size;
    int channels;  // 0: refused
    ImageError::Kind error;
  };
  const std::string jpeg = test::jpeg_bytes(64, 48);
  const std::string huge = huge_png_header();
  const Case cases[] = {
      {"jpeg", jpeg, {64, 48}, 3, {}},
      {"grey jpeg", test::grey_jpeg_bytes(33, 17), {33, 17}, 1, {}},
      {"png with alpha", test::png_bytes(20, 10, 4), {20, 10}, 3, {}},
      {"grey png with alpha", test::png_bytes(20, 10, 2), {20, 10}, 1, {}},
      {"bmp", test::bmp_bytes(9, 7), {9, 7}, 3, {}},
      {"gif", test::gif_bytes(7, 5), {7, 5}, 3, {}},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), {}, 0, ImageError::Kind::Decoding},
      {"no image", "hello", {}, 0, ImageError::Kind::Unsupported},
      {"empty", "", {}, 0, ImageError::Kind::Unsupported},
      {"too many pixels", huge, {}, 0, ImageError::Kind::Limits},
      // The decoder would write the codes past its tables.
      {"huffman table over 256 codes",
       oversized_huffman_table(),
       {},
       0,
       ImageError::Kind::Decoding},
      {"huffman counts past the segment",
       huffman_counts_past_the_segment(),
       {},
       0,
       ImageError::Kind::Decoding},
      // The decoder would allocate the claimed 2 GB before finding it missing.
      {"png chunk longer than the file",
       png_chunk_longer_than_the_file(),
       {},
       0,
       ImageError::Kind::Decoding},
  };
  for (const auto& c : cases) {
    const auto image = decode_image(c.bytes);
    if (c.channels == 0) {
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error().kind, c.error) << c.name << " " << image.error().debug();
      if (c.name.starts_with("png chunk")) {
        // Refused before the decoder allocated anything.
        EXPECT_EQ(image.error().detail, "Png: a chunk is longer than the file");
      }
      continue;
    }
    ASSERT_TRUE(image) << c.name << " " << image.error().debug();
    EXPECT_EQ(size_of(*image), c.size) << c.name;
    EXPECT_EQ(image->channels(), c.channels) << c.name;
  }
  // The limit is the caller's: a smaller one refuses a small image.
  EXPECT_EQ(decode_image(jpeg, 64 * 48 - 1).error().kind, ImageError::Kind::Limits);
}

TEST(ImageProcessingTest, PngDataBoundedByWhatItsHeaderImplies) {
  struct Case {
    std::string_view name;
    test::PngShape shape;
  };
  const Case cases[] = {
      {"rgb", {13, 7, 8, 2, false}},
      {"interlaced rgb", {13, 7, 8, 2, true}},
      // Passes without columns or rows carry no bytes at all.
      {"interlaced single pixel", {1, 1, 8, 2, true}},
      {"interlaced 3 x 2", {3, 2, 8, 2, true}},
      {"one-bit grey", {10, 3, 1, 0, false}},
      {"interlaced 16-bit rgba", {5, 4, 16, 6, true}},
      {"four-bit palette", {7, 3, 4, 3, false}},
      {"interlaced two-bit grey with alpha", {9, 9, 2, 4, true}},
  };
  for (const auto& c : cases) {
    const std::string rows = test::png_rows(c.shape);
    const auto exact = decode_image(test::png_with_data(c.shape, test::zlib_bytes(rows)));
    ASSERT_TRUE(exact) << c.name << " " << exact.error().debug();
    EXPECT_EQ(size_of(*exact), (Size{c.shape.w, c.shape.h})) << c.name;
    // One byte beyond: refused before the decoder, which would take it.
    const auto over = decode_image(test::png_with_data(c.shape, test::zlib_bytes(rows + '\0')));
    ASSERT_FALSE(over) << c.name;
    EXPECT_EQ(over.error().debug(), "Limits(\"Png: the image data inflates to more than the " +
                                        std::to_string(rows.size()) +
                                        " bytes its header implies\")")
        << c.name;
  }

  // The data may come in chunks of any size, the zlib wrapper split too.
  const test::PngShape split{6, 5, 8, 2, true};
  const std::string split_rows = test::png_rows(split);
  EXPECT_TRUE(decode_image(test::png_with_data(split, test::zlib_bytes(split_rows), false, 1)));
  EXPECT_EQ(decode_image(test::png_with_data(split, test::zlib_bytes(split_rows + '\0'), false, 1))
                .error()
                .kind,
            ImageError::Kind::Limits);

  struct Refused {
    std::string_view name;
    std::string bytes;
    std::string debug;
  };
  const std::string zlib = test::zeros_zlib(1);
  const std::string rgb = test::zlib_bytes(test::png_rows({4, 4, 8, 2, false}));
  const std::string bomb_limit = "Limits(\"Png: the image data inflates to more than the 2 bytes";
  const Refused refused[] = {
      {"a MiB in one pixel", test::png_bomb(1), bomb_limit},
      // Apple's variant is deflate without the zlib wrapper; the decoder
      // takes it as such.
      {"a MiB in one pixel, Apple's variant",
       test::png_with_data({1, 1, 8, 0, false}, zlib.substr(2, zlib.size() - 6), true), bomb_limit},
      // The decoder would go on reading zero bits past the end.
      {"data cut before its last block",
       test::png_with_data({4, 4, 8, 2, false}, rgb.substr(0, rgb.size() / 2)),
       "Decoding(\"Png: the image data ends before its last block\")"},
      {"a wrapper that is no zlib's",
       test::png_with_data({4, 4, 8, 2, false}, "\x78\x9D" + rgb.substr(2)),
       "Decoding(\"Png: the image data has no valid zlib header\")"},
      {"corrupt data",
       test::png_with_data({4, 4, 8, 2, false}, rgb.substr(0, 2) + std::string(8, '\xFF')),
       "Decoding(\"Png: the image data is corrupt\")"},
  };
  for (const auto& c : refused) {
    const auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_TRUE(image.error().debug().starts_with(c.debug))
        << c.name << " " << image.error().debug();
  }
}

TEST(ImageProcessingTest, InterlacedPngDecodesToThePixelsOfThePlainOne) {
  for (const Size size : {Size{1, 1}, Size{5, 3}, Size{64, 48}, Size{9, 17}}) {
    const auto plain =
        decode_image(test::png_bytes(static_cast<int>(size.w), static_cast<int>(size.h)));
    const auto interlaced = decode_image(test::png_of_shape({size.w, size.h, 8, 2, true}));
    ASSERT_TRUE(plain && interlaced) << size;
    ASSERT_EQ(size_of(*interlaced), size);
    EXPECT_EQ(std::memcmp(plain->data(), interlaced->data(), plain->stride() * size.h), 0) << size;
  }
}

TEST(ImageProcessingTest, JpegScansCappedAtAHundred) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool opens;
  };
  const Case cases[] = {
      {"baseline", test::grey_jpeg_bytes(40, 24), true},
      {"progressive, ten scans", test::progressive_grey_jpeg_bytes(40, 24, 10), true},
      {"a hundred scans", test::progressive_grey_jpeg_bytes(40, 24, 100), true},
      {"a hundred and one", test::progressive_grey_jpeg_bytes(40, 24, 101), false},
      {"three thousand", test::progressive_grey_jpeg_bytes(40, 24, 3000), false},
  };
  for (const auto& c : cases) {
    const auto image = decode_image(c.bytes);
    if (c.opens) {
      ASSERT_TRUE(image) << c.name << " " << image.error().debug();
      EXPECT_EQ(size_of(*image), (Size{40, 24})) << c.name;
      EXPECT_EQ(pixel(*image, 39, 23, 0), 128) << c.name;
    } else {
      // A text of this walk, not of the decoder: refused before decoding.
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error().debug(), "Limits(\"Jpeg: more than 100 scans\")") << c.name;
    }
  }
}

// The head defines DC table 0 and AC table 0 only. A scan that decodes with
// any other table is refused before the decoder, which would read the never
// written memory of that table (found by fuzzing, as an index far past the
// decoder's table of 256 symbols); a table a scan does not decode with may
// stay undefined, and a table defined only after the scan comes too late.
TEST(ImageProcessingTest, JpegScansDecodeOnlyWithTablesDefinedBeforeThem) {
  struct Case {
    std::string_view name;
    char frame;
    char dc_scan_tables;
    char ac_scan_tables;  // progressive only: the one AC scan
    bool defines_ac1_after;
    bool opens;
  };
  const Case cases[] = {
      {"baseline, tables 0", '\xC0', '\x00', 0, false, true},
      {"baseline, AC table 1", '\xC0', '\x01', 0, false, false},
      {"baseline, DC table 1", '\xC0', '\x10', 0, false, false},
      {"baseline, AC table 1 defined after the scan", '\xC0', '\x01', 0, true, false},
      {"progressive, tables 0", '\xC2', '\x00', '\x00', false, true},
      {"progressive, DC scan naming AC table 1", '\xC2', '\x01', '\x00', false, true},
      {"progressive, AC scan naming DC table 1", '\xC2', '\x00', '\x10', false, true},
      {"progressive, AC scan with AC table 1", '\xC2', '\x00', '\x01', false, false},
  };
  for (const auto& c : cases) {
    std::string bytes = test::grey_jpeg_head(c.frame, 40, 24);
    const bool progressive = c.frame == '\xC2';
    test::append_grey_scan(bytes, 40, 24, 0, progressive ? 0 : 63, progressive ? 1 : 2,
                           c.dc_scan_tables);
    if (progressive) test::append_grey_scan(bytes, 40, 24, 1, 63, 1, c.ac_scan_tables);
    if (c.defines_ac1_after) {
      bytes += std::string("\xFF\xC4\x00\x15\x11", 5);
      bytes += std::string("\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
      bytes += std::string("\x00\x01", 2);
    }
    bytes += std::string("\xFF\xD9", 2);
    const auto image = decode_image(bytes);
    if (c.opens) {
      ASSERT_TRUE(image) << c.name << " " << image.error().debug();
      EXPECT_EQ(pixel(*image, 39, 23, 0), 128) << c.name;
    } else {
      ASSERT_FALSE(image) << c.name;
      EXPECT_EQ(image.error().debug(),
                "Decoding(\"Jpeg: a scan uses a Huffman table that no earlier segment defined\")")
          << c.name;
    }
  }
}

// The process's own resident memory in KiB ("VmRSS", "VmHWM" for its peak).
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// A megabyte that inflates to a gigabyte behind a one-pixel header is
// refused while the process's peak stays near where it was. Measured in a
// process of its own, whose peak no other test has raised.
TEST(ImageMemoryTest, PngBombRefusedWithoutInflatingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string path = dir.file("bomb.png");
  test::write_file(path, test::png_bomb(1024));
  ASSERT_GT(std::filesystem::file_size(path), 1'000'000u);
  EXPECT_EXIT(
      {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew
        const long base = status_kib("VmRSS");
        const auto image = open_image(path);
        const long peak = status_kib("VmHWM");
        const bool refused = !image && image.error() == EngineError::ImageFormatError;
        std::filesystem::remove_all(dir.path());
        std::fprintf(stderr, "refused %d, peak growth %ld KiB\n", refused ? 1 : 0, peak - base);
        std::_Exit(refused && base > 0 && peak - base < 64 * 1024 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "refused 1, peak growth");
}

TEST(ImageProcessingTest, EncodesRgbEvenFromGrey) {
  const Image grey = *decode_image(test::grey_jpeg_bytes(8, 4));
  ASSERT_EQ(grey.channels(), 1);
  for (const auto& encoded : {encode_jpeg(grey, 30), encode_png(grey)}) {
    ASSERT_TRUE(encoded);
    int w = 0;
    int h = 0;
    int comp = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(encoded->data()),
                                      static_cast<int>(encoded->size()), &w, &h, &comp));
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(comp, 3);
  }
}

TEST(ImageProcessingTest, OpensByTheExtensionThenByTheBytes) {
  auto& log = test::DevLogRecorder::install();
  test::TempDir dir;
  const std::string png = test::png_bytes(12, 8);
  const std::string jpeg = test::jpeg_bytes(12, 8);
  test::write_file(dir.file("right.png"), png);
  test::write_file(dir.file("lying.png"), jpeg);
  test::write_file(dir.file("upper.PNG"), png);
  test::write_file(dir.file("picture.txt"), png);
  test::write_file(dir.file("truncated.jpg"), jpeg.substr(0, jpeg.size() / 2));
  test::write_file(dir.file("garbage.jpg"), "not an image at all");
  std::filesystem::create_directory(dir.file("folder.png"));
  test::write_file(dir.file("huge.png"), huge_png_header());
  test::write_file(dir.file("bomb.png"), test::png_bomb(4));
  test::write_file(dir.file("scans.jpg"), test::progressive_grey_jpeg_bytes(8, 8, 101));
  {
    // A file too large to be read into memory (sparse: takes no disk).
    const std::string big = dir.file("big.bin");
    test::write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
  }

  constexpr std::string_view kFallback = "failed to open image and use alternate solution: ";
  struct Case {
    std::string file;
    std::optional<EngineError> error;  // none: it opens
    std::vector<std::string> record_starts;
  };
  constexpr auto kBadPath = EngineError::InvalidArgumentMediaLocalPath;
  const Case cases[] = {
      {"right.png", std::nullopt, {}},
      {"upper.PNG", std::nullopt, {}},
      {"lying.png", std::nullopt, {std::string(kFallback) + "Decoding(\"Png: "}},
      {"picture.txt", std::nullopt, {std::string(kFallback) + "Unsupported("}},
      {"truncated.jpg",
       kBadPath,
       {std::string(kFallback) + "Decoding(\"Jpeg: ",
        "load_from_memory: open image error Decoding(\"Jpeg: "}},
      {"garbage.jpg",
       kBadPath,
       {std::string(kFallback) + "Decoding(\"Jpeg: ",
        "load_from_memory: open image error Unsupported("}},
      {"missing.png",
       kBadPath,
       {std::string(kFallback) + "IoError(", "file::open: open image error No such file"}},
      {"folder.png",
       kBadPath,
       {std::string(kFallback) + "IoError(\"not a regular file\")",
        "read_to_end: open image error Is a directory"}},
      {"big.bin",
       kBadPath,
       {std::string(kFallback) + "Unsupported(", "read_to_end: open image error File too large"}},
      {"huge.png",
       EngineError::ImageFormatError,
       {std::string(kFallback) + "Limits(\"12000x12000 is above 100000000 pixels\")",
        "load_from_memory: open image error Limits("}},
      // The second step would decode the same bytes the same way: it takes
      // the first one's result.
      {"bomb.png",
       EngineError::ImageFormatError,
       {std::string(kFallback) + "Limits(\"Png: the image data inflates to more than the 2 bytes",
        "load_from_memory: open image error Limits(\"Png: the image data inflates"}},
      {"scans.jpg",
       EngineError::ImageFormatError,
       {std::string(kFallback) + "Limits(\"Jpeg: more than 100 scans\")",
        "load_from_memory: open image error Limits(\"Jpeg: more than 100 scans\")"}},
  };
  for (const auto& c : cases) {
    const auto image = open_image(dir.file(c.file));
    if (!c.error) {
      ASSERT_TRUE(image) << c.file;
      EXPECT_EQ(size_of(*image), (Size{12, 8})) << c.file;
    } else {
      ASSERT_FALSE(image) << c.file;
      EXPECT_EQ(image.error(), *c.error) << c.file;
    }
    const auto records = log.take();
    ASSERT_EQ(records.size(), c.record_starts.size()) << c.file;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, 1) << c.file;
      EXPECT_TRUE(records[i].text.starts_with(c.record_starts[i]))
          << c.file << ": " << records[i].text;
    }
  }
}

}  // namespace
}  // namespace vlim
