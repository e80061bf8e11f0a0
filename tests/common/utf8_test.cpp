#include "common/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace u8 = vlim::common::utf8;

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},               // é
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
      {"\xF0\x9F\x98\x80", true},       // emoji
      {"\xC3\x28", false},              // bad continuation
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE4\xB8", false},              // truncated
      {"\xFF", false},
      {std::string("a\0b", 3), true},   // NUL is a valid scalar
  };
  for (const auto& c : cases) EXPECT_EQ(u8::is_valid(c.text), c.valid) << c.text;
}

// Every loop behind is_valid (and is_valid_in) against the byte-by-byte validator
// (valid_prefix), which shares no code with them: tricky sequences at every
// offset around the vector blocks, repeated across block ends, alone and in
// a buffer whose following bytes (which may be read) would change the answer
// if they were counted.
TEST(Utf8, VectorCheckAgreesWithTheByteByByteOne) {
  const std::string fragments[] = {
      "\x00", "\x7F", "\xC2\x80", "\xDF\xBF", "\xC3\xA9", "\xE0\xA0\x80", "\xE2\x80\x94",
      "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF",
      "\xF4\x8F\xBF\xBF",
      // Overlongs, surrogates, above U+10FFFF, bytes that start nothing.
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFE",
      "\xFF",
      // Stray continuations, truncated and overlong sequences.
      "\x80", "\xBF", "\xC3\xA9\xA9", "\xE2\x82\xAC\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
      "\xE2", "\xF0", "\xC3(", "\xE2\x82(", "\xF0\x9F\x98(", "\xF0\x9F(\x80"};
  // Bytes after the text that continue or open a sequence.
  const std::string tails[] = {"", std::string(40, '\x80'), "\xA9" + std::string(40, 'z')};
  // `text` in a buffer after two valid texts and before `tail`: alone, and
  // last of the three in one batch.
  const auto check = [](const std::string& text, const std::string& tail) {
    const std::string buffer = "ok\xC3\xA9" + text + tail;
    const std::string_view in_buffer(buffer.data() + 4, text.size());
    const std::string_view batch[] = {std::string_view(buffer.data(), 2),
                                      std::string_view(buffer.data() + 2, 2), in_buffer};
    const char* readable_end = buffer.data() + buffer.size();
    const bool expected = u8::valid_prefix(text) == text.size();
    for (const auto kernel : {u8::Kernel::Portable, u8::Kernel::Avx2}) {
      if (!u8::kernel_runs(kernel)) continue;
      ASSERT_EQ(u8::is_valid_with(kernel, in_buffer, readable_end), expected)
          << "kernel " << static_cast<int>(kernel) << ", " << testing::PrintToString(text);
      ASSERT_EQ(u8::first_invalid_with(kernel, batch, readable_end), expected ? 3u : 2u)
          << "kernel " << static_cast<int>(kernel) << ", " << testing::PrintToString(text);
    }
    ASSERT_EQ(u8::is_valid(text), expected) << testing::PrintToString(text);
    ASSERT_EQ(u8::is_valid_in(in_buffer, readable_end), expected) << testing::PrintToString(text);
    ASSERT_EQ(u8::first_invalid(batch, readable_end), expected ? 3u : 2u)
        << testing::PrintToString(text);
    if (u8::is_short_ascii_in(in_buffer, readable_end)) {
      ASSERT_TRUE(expected) << testing::PrintToString(text);
    }
  };
  for (const std::string& fragment : fragments) {
    for (std::size_t offset = 0; offset < 70; ++offset) {
      for (const int repeats : {1, 3, 17}) {
        std::string text(offset, 'x');
        for (int r = 0; r < repeats; ++r) text += fragment;
        for (const std::string& tail : tails) check(text, tail);
        // Text after the fragment, so that a fault is not only at the end.
        for (const std::string& tail : tails) check(text + "tail", tail);
      }
    }
  }

  // Random mixtures of the fragments and ASCII, up to a few blocks long.
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const auto pieces = random() % 40;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      const auto roll = random() % 8;
      if (roll < 4) {
        text.append(random() % 12, static_cast<char>('a' + random() % 26));
      } else if (roll < 7) {
        // Mostly valid sequences: the first thirteen fragments.
        text += fragments[random() % 13];
      } else {
        text += fragments[random() % std::size(fragments)];
      }
    }
    for (const std::string& tail : tails) check(text, tail);
  }
}

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(u8::to_valid_lossy("a\xC3\x28z"), "a\xEF\xBF\xBD(z");
  EXPECT_EQ(u8::to_valid_lossy("\xE4\xB8"), "\xEF\xBF\xBD");          // one replacement for a truncated sequence
  EXPECT_EQ(u8::to_valid_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(u8::to_valid_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(u8::valid_prefix("ab\xC3\x28"), 2u);
}

TEST(Utf8, SlicesByScalarValuesNeverSplittingASequence) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD" "b\xF0\x9F\x98\x80";  // a é 中 b 😀
  EXPECT_EQ(u8::scalar_count(text), 5u);
  const auto pieces = u8::slice_by_scalars(text, 2);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a\xC3\xA9");
  EXPECT_EQ(pieces[1], "\xE4\xB8\xAD" "b");
  EXPECT_EQ(pieces[2], "\xF0\x9F\x98\x80");
  EXPECT_TRUE(u8::slice_by_scalars("", 3).empty());
  EXPECT_EQ(u8::slice_by_scalars("abc", 3).size(), 1u);
}

#include "common/debug_string.h"

TEST(DebugString, QuotesAndEscapes) {
  EXPECT_EQ(vlim::common::debug_quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
  EXPECT_EQ(vlim::common::debug_quote(std::string("\x01\x1b", 2)), R"("\u{1}\u{1b}")");
  EXPECT_EQ(vlim::common::debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(vlim::common::debug_variant("OpenFailed", "x"), R"(OpenFailed("x"))");
}
