#include "common/utf8.h"

#include <gtest/gtest.h>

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
