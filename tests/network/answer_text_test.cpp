/*
 * Feeds raw body bytes and a Content-Type value to the decoder and compares the UTF-8 text that
 * comes out, with no server and no state shared between rows. The first test settles how the
 * encoding is chosen, the next two what becomes of bytes that this encoding refuses or that
 * converters read differently. The last one checks the parser of the charset parameter alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/src/network/http/answer_text.h"

namespace vlim {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// The count matters: a row states how many separate replacements a malformed run must give, so
// fffd(2) is six bytes and not one merged mark.
std::string fffd(int n = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// An unknown label, or a value with no media type in front, falls back to UTF-8. There the GBK
// bytes C4 E3 BA C3 give three replacements: C4 has no continuation byte, E3 BA is a cut sequence,
// and C3 stands at the end.
TEST(AnswerText, PicksTheEncodingFromMarkThenLabelThenUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::string gbk_nihao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK
  const std::string utf8_nihao = "\xE4\xBD\xA0\xE5\xA5\xBD";
  // Bodies with zero bytes pass their length explicitly, because a string built from the bare
  // literal would end at the first zero.
  const Case cases[] = {
      {"utf-8 mark wins over the label", "\xEF\xBB\xBFhi", "text/plain; charset=gbk", "hi"},
      {"utf-16le mark wins", std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=gbk", "hi"},
      {"utf-16be mark", std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
      {"gbk label", gbk_nihao, "text/plain; charset=gbk", utf8_nihao},
      {"quoted label, name in any case", gbk_nihao, "text/plain; CharSet=\"GBK\"", utf8_nihao},
      {"no blank before the parameter", gbk_nihao, "text/plain;charset=gb2312", utf8_nihao},
      {"json without a parameter", utf8_nihao, "application/json", utf8_nihao},
      {"no content type", utf8_nihao, "", utf8_nihao},
      {"unknown label", "\xC4\xE3", "text/plain; charset=klingon", fffd(2)},
      {"a value that is no media type", gbk_nihao, "charset=gbk", fffd(3)},
      {"latin1 means windows-1252", "caf\xE9 \x80", "text/html; charset=ISO-8859-1",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"shift_jis", "\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
      {"x-user-defined", "a\x80", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80"},
      {"replacement encoding", "abc", "text/plain; charset=iso-2022-kr", fffd()},
      {"utf-16 label", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_answer_text(c.body, c.content_type), c.text) << c.name;
}

// A malformed piece costs only itself: decoding goes on behind it, so the characters after it must
// still appear.
TEST(AnswerText, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  };
  // Some literals are split because a and b are hex digits and would be swallowed by the escape
  // before them. In the iso-2022-jp row the stray FF does not end the shift state: 24 22 reads as
  // the same kana before and after it.
  const Case cases[] = {
      {"utf-8 stray byte",
       "a\xFF"
       "b",
       "", "a" + fffd() + "b"},
      {"utf-8 truncated sequence is one maximal subpart", "a\xE4\xBD", "", "a" + fffd()},
      {"utf-16 lone high surrogate",
       std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       "", fffd() + "a"},
      {"utf-16 lone low surrogate", std::string("\xFE\xFF\xDC\x00\0a", 6), "", fffd() + "a"},
      {"utf-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "", "\xF0\x9F\x98\x80"},
      {"utf-16 odd last byte", std::string("\xFF\xFEh\0i", 5), "", "h" + fffd()},
      {"gbk undecodable byte",
       "a\xFF"
       "b",
       "text/plain; charset=gbk", "a" + fffd() + "b"},
      {"gbk truncated at the end", "a\xC4", "text/plain; charset=gbk", "a" + fffd()},
      {"gbk runs of refused bytes around a character",
       "\xFF\xFF\xC4\xE3\xFF\x80\xFF"
       "a\xC4",
       "text/plain; charset=gbk",
       fffd(2) + "\xE4\xBD\xA0" + fffd() + "\xE2\x82\xAC" + fffd() + "a" + fffd()},
      {"big5 lead byte cut short by 0x80", "\xA4\x80\xA4\x40", "text/plain; charset=big5",
       fffd(2) + "\xE4\xB8\x80"},
      {"iso-2022-jp stray byte in a shift state", "\x1B$B\x24\x22\xFF\x24\x22\x1B(Ba",
       "text/plain; charset=iso-2022-jp", "\xE3\x81\x82" + fffd() + "\xE3\x81\x82" + "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_answer_text(c.body, c.content_type), c.text) << c.name;
}

// Single bytes that glibc's converters read unlike the WHATWG decoders.
TEST(AnswerText, SingleBytesReadAsTheWhatwgDecodersReadThem) {
  struct Case {
    const char* label;
    std::string body;
    std::string text;
  };
  // Byte 80 alone depends on the label: the euro sign in gbk, gb18030 and windows-1252, U+0080 in
  // shift_jis, and refused in big5.
  const Case cases[] = {
      {"gbk",
       "a\x80"
       "b",
       "a\xE2\x82\xAC"
       "b"},
      {"gb18030", "\x80", "\xE2\x82\xAC"},
      // Inside a two-byte character 0x80 is a trail byte like any other.
      {"gbk", "\x81\x80", "\xE4\xBA\x90"},
      {"windows-1252", "\x81\x8D\x8F\x90\x9D\x80",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xE2\x82\xAC"},
      {"iso-8859-1", "\x81", "\xC2\x81"},
      {"shift_jis",
       "a\x80"
       "b",
       "a\xC2\x80"
       "b"},
      {"shift_jis", "\x81\x80", "\xC3\xB7"},
      {"shift_jis", "\xA0", fffd()},
      {"big5",
       "a\x80"
       "b",
       "a" + fffd() + "b"},
      {"big5", "\x80\x80", fffd(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_answer_text(c.body, std::string("text/plain; charset=") + c.label), c.text)
        << c.label << " " << c.body;
  }
}

TEST(AnswerText, CharsetParameter) {
  // The first of two charset parameters wins, and a quoted value loses its quotes and backslashes.
  // An unclosed quote, a missing equals sign, an empty type or a missing semicolon gives no value
  // at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain; format=flowed; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=x; charset=y", "x"},
      {"text/plain;", std::nullopt},
      {"text/plain; charset=gbk;", "gbk"},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=\"open", std::nullopt},
      {"/plain; charset=gbk", std::nullopt},
      {"text/plain charset=gbk", std::nullopt},
  };
  for (const auto& [type, charset] : cases) EXPECT_EQ(charset_parameter(type), charset) << type;
}

}  // namespace
}  // namespace vlim
