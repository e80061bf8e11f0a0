/*
 * Checks small text helpers for HTTP with tables of input and expected result: which header names
 * and values are allowed, how a URL is shortened for display, and how text is escaped and
 * unescaped. The helpers are called as plain functions, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/http_text.h"

namespace vlim::common::http_text {
namespace {

TEST(HttpText, HeaderNamesAreTokens) {
  const std::pair<std::string, bool> cases[] = {
      {"Content-Type", true}, {"x-amz-date", true}, {"A!#$%&'*+.^_`|~9", true}, {"", false},
      {"Two Words", false},   {"Name:", false},     {"X\r\nY", false},          {"X\nY", false},
      {"\xC3\xA9", false},    {"Tab\t", false},     {"(comment)", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(header_name_ok(name), ok) << name;
}

TEST(HttpText, HeaderValuesRefuseControlCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"a\tb", true},
      {"\x80\xFF", true},
      {"Bearer x y", true},
      {"a\nb", false},
      {"a\rb", false},
      {"a\r\nX-Evil: 1", false},
      {"\x7F", false},
      {"\x01", false},
      {"\x1F", false},
      {std::string("a\0b", 3), false},
  };
  // Tab and bytes from 0x80 up pass, while line breaks, NUL and DEL do not. The NUL case needs an
  // explicit length, or the string would end at "a".
  for (const auto& [value, ok] : cases) EXPECT_EQ(header_value_ok(value), ok) << value;
}

TEST(HttpText, RedactedUrlsKeepSchemeHostPortAndPath) {
  // User info runs to the last @, so "a@b@h" leaves h. A bare ? still gets the marker, but a ?
  // after # belongs to the fragment and goes with it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.example:8443/a/b?token=s3cret&x=1#frag",
       "https://host.example:8443/a/b?<redacted>"},
      {"http://h/p#frag?notquery", "http://h/p"},
      {"http://h?q=1", "http://h?<redacted>"},
      {"http://h", "http://h"},
      {"http://a@b@h/x?", "http://h/x?<redacted>"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"host/path?sig=1", "host/path?<redacted>"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(HttpText, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode(" /?=&+%\xC3\xA9"), "%20%2F%3F%3D%26%2B%25%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(HttpText, FormValueEncodingEscapesOnlyWhatAFormReaderMisreads) {
  // Unlike percent_encode, this leaves / ? : @ and bytes from 0x80 up alone. A space becomes %20,
  // not a plus sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5.1", "5.1"},
      {"Android", "Android"},
      {"a/b?c:d@e~!*'()$,;", "a/b?c:d@e~!*'()$,;"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},
      {"100% a&b+c=d#e f", "100%25%20a%26b%2Bc%3Dd%23e%20f"},
      {std::string("\0\x1F\x20\x7E\x7F", 5), "%00%1F%20~%7F"},
      {"", ""},
  };
  for (const auto& [value, sent] : cases) EXPECT_EQ(encode_form_value(value), sent) << value;
}

TEST(HttpText, PercentDecodingTakesOnlyCompleteEscapes) {
  // In "%%41" the first % has no two hex digits after it and stays, then %41 becomes A. A plus
  // sign is not read as a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo%20one.jpg", "photo one.jpg"},
      {"%2f%2F%e9", std::string("//\xE9")},
      {"a+b", "a+b"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
  const std::string all = percent_encode(std::string("\0\x01 /?\xC3\xA9\xFF", 8));
  EXPECT_EQ(percent_decode(all), std::string("\0\x01 /?\xC3\xA9\xFF", 8));
}

TEST(HttpText, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(300), "Multiple Choices");
  // A code without a known phrase gives an empty string.
  EXPECT_EQ(reason_phrase(199), "");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(HttpText, NamesCompareWithoutCase) {
  EXPECT_TRUE(names_equal("content-LENGTH", "Content-Length"));
  EXPECT_FALSE(names_equal("Content-Length", "Content-Lengt"));
  // 0xC1 is A (0x41) with the top bit set, so case folding must not drop that bit.
  EXPECT_FALSE(names_equal("a", "\xC1"));
}

}  // namespace
}  // namespace vlim::common::http_text
