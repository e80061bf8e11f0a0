/*
 * Checks which texts the strict reader accepts, how it stores them and what it reports when it
 * refuses. Text goes through parse, or through parse_object where the top value must be an object;
 * both give a result that tests false on refusal and then carries an error message. Accepted
 * values are read back through typed accessors, which answer with an empty optional instead of
 * converting a value that does not fit. The tests share no state, and the table-driven ones print
 * the input with a failure so that the row can be told.
 */
#include "common/json/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/utf8.h"

namespace vlim::common::json {
namespace {

TEST(JsonReader, KeepsMembersInDocumentOrderWithDuplicates) {
  auto parsed = parse_object(R"({"b":1,"a":{"x":[true,null]},"b":"two"})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  const Object& o = *parsed;
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members[0].key, "b");
  EXPECT_EQ(o.members[1].key, "a");
  EXPECT_EQ(o.members[2].key, "b");
  EXPECT_EQ(o.count("b"), 2u);
  ASSERT_NE(o.first_duplicate(), nullptr);
  // Compared by address, since members 0 and 2 have the same key: the one reported is the repeat,
  // not the first occurrence.
  EXPECT_EQ(o.first_duplicate(), &o.members[2]);
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b")->as_string(), "two");  // last occurrence
  EXPECT_EQ(o.find("c"), nullptr);

  const Object* a = o.find("a")->as_object();
  ASSERT_NE(a, nullptr);
  // Duplicates are judged per object: the outer one repeats "b", this nested one has none.
  EXPECT_EQ(a->first_duplicate(), nullptr);
  const Array* x = a->find("x")->as_array();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->size(), 2u);
  EXPECT_EQ((*x)[0].as_bool(), true);
  EXPECT_TRUE((*x)[1].is_null());
}

TEST(JsonReader, FindsDuplicatesInLargeObjects) {
  // The text is left open, with a comma after its last member, so that both documents below can be
  // built from it.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The last comma has to go, as the reader refuses one before a closing brace.
  auto unique = parse_object(text.substr(0, text.size() - 1) + "}");
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->first_duplicate(), nullptr);
  // Here the comma stays as the separator: the 41st member repeats the key of the eighth.
  auto dup = parse_object(text + "\"k7\":0}");
  ASSERT_TRUE(dup);
  ASSERT_NE(dup->first_duplicate(), nullptr);
  EXPECT_EQ(dup->first_duplicate()->key, "k7");
}

// The type follows the spelling, not the value: a minus sign makes even zero a signed integer, and
// a point or an exponent makes a whole number a float.
TEST(JsonReader, KeepsTheWrittenFormOfNumbers) {
  struct Case {
    const char* text;
    Type type;
  };
  const Case cases[] = {
      {"0", Type::kUnsigned},
      {"-0", Type::kInteger},
      {"-1", Type::kInteger},
      {"1.0", Type::kFloat},
      {"1e3", Type::kFloat},
      {"-0.0", Type::kFloat},
      {"18446744073709551615", Type::kUnsigned},
      {"-9223372036854775808", Type::kInteger},
      // Beyond 64 bits an integer can only be held as a float.
      {"18446744073709551616", Type::kFloat},
      {"-9223372036854775809", Type::kFloat},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

TEST(JsonReader, ChecksIntegerRangesPerWidth) {
  using std::nullopt;
  // The expected answer for each width; nullopt means the value must be refused, not wrapped or
  // truncated.
  struct Case {
    const char* text;
    std::optional<std::int8_t> i8;
    std::optional<std::uint8_t> u8;
    std::optional<std::int32_t> i32;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // Rows sit on both sides of a width's edge: 127 fits int8_t and 128 no longer does, though it
  // still fits uint8_t. "-0" is held as signed yet fits the unsigned widths, as its value is 0. A
  // float, a string or a boolean gives no integer, even when it reads like one.
  const Case cases[] = {
      {"0", 0, 0, 0, 0, 0, 0},
      {"-0", 0, 0, 0, 0, 0, 0},
      {"127", 127, 127, 127, 127, 127, 127},
      {"128", nullopt, 128, 128, 128, 128, 128},
      {"255", nullopt, 255, 255, 255, 255, 255},
      {"256", nullopt, nullopt, 256, 256, 256, 256},
      {"-128", -128, nullopt, -128, nullopt, -128, nullopt},
      {"-129", nullopt, nullopt, -129, nullopt, -129, nullopt},
      {"2147483648", nullopt, nullopt, nullopt, 2147483648u, 2147483648, 2147483648u},
      {"-2147483649", nullopt, nullopt, nullopt, nullopt, -2147483649, nullopt},
      {"4294967296", nullopt, nullopt, nullopt, nullopt, 4294967296, 4294967296u},
      {"9223372036854775808", nullopt, nullopt, nullopt, nullopt, nullopt, 9223372036854775808u},
      {"-9223372036854775808", nullopt, nullopt, nullopt, nullopt, INT64_MIN, nullopt},
      {"1.0", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"\"1\"", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
      {"true", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_integer<std::int8_t>(), c.i8) << c.text;
    EXPECT_EQ(v->as_integer<std::uint8_t>(), c.u8) << c.text;
    EXPECT_EQ(v->as_integer<std::int32_t>(), c.i32) << c.text;
    EXPECT_EQ(v->as_integer<std::uint32_t>(), c.u32) << c.text;
    EXPECT_EQ(v->as_integer<std::int64_t>(), c.i64) << c.text;
    EXPECT_EQ(v->as_integer<std::uint64_t>(), c.u64) << c.text;
  }
  // Unlike as_integer, as_double takes numbers of either kind; a string of digits is still no
  // number.
  EXPECT_EQ(parse("5")->as_double(), 5.0);
  EXPECT_EQ(parse("-2.5")->as_double(), -2.5);
  EXPECT_EQ(parse("\"5\"")->as_double(), std::nullopt);
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      "{\"a\":1",
      "{} x",
      "{}{}",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "/* c */ {}",
      "{} // c",
      "01",
      "1.",
      "+1",
      "NaN",
      "1e400",
      "-1e400",
      "\"\xff\"",      // invalid UTF-8 inside a string
      "\"\xc0\x80\"",  // overlong NUL
      "\"\\ud800\"",   // lone surrogate
      "\"a\x01\"",     // raw control character
      "\"\\x41\"",     // unknown escape
      "tru",
      "{\"a\" 1}",
      "\xef\xbb\xbf{}",  // byte order mark
  };
  for (const char* text : bad) {
    auto v = parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
    // The message must be valid UTF-8 even where the input is not, as for the lone 0xff byte.
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
      EXPECT_TRUE(utf8::is_valid(v.error().message)) << text;
    }
  }
  // Near neighbours of the refusals that must pass: whitespace around the value, a complete
  // surrogate pair, and a top value that is no object.
  for (const char* text : {" {} \n\t\r", "\"\\u00e9\\ud83d\\ude00\"", "[]", "null", "-0.5e-3"}) {
    EXPECT_TRUE(parse(text)) << "refused: " << text;
  }
}

// The reader's error quotes the token it stopped in; a token of megabytes
// must not come back as a message of the same size.
TEST(JsonReader, ErrorTextsStayShortWhateverTheInput) {
  const std::string digits(1'000'000, '7');
  const std::string letters(1'000'000, 'a');
  // Two bytes per character, so a message shortened at an arbitrary byte could split one; the
  // validity check below would catch that.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 500'000; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::string texts[] = {
      digits + ".",                        // a number without digits after its point
      "-" + digits + "e",                  // nor after its exponent
      "[" + digits + "x]",                 // the number ends; "x" is no value
      "\"" + letters + "\x01\"",           // a control character at the end of a long string
      "\"" + accents + "\xff\"",           // invalid UTF-8 after a long text
      "{\"" + letters + "\" 1}",           // a long key without its colon
      "\"" + letters,                      // a string that never ends
      std::string(100'000, '[') + digits,  // too deep before the long token
  };
  for (const std::string& text : texts) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text.substr(0, 20);
    EXPECT_LT(v.error().message.size(), 1024u) << text.substr(0, 20);
    EXPECT_TRUE(utf8::is_valid(v.error().message)) << text.substr(0, 20);
  }
  // A short message is kept whole.
  auto short_one = parse("1.");
  ASSERT_FALSE(short_one);
  // Line, column and byte count from 1: "1." has two characters, and the missing digit is noticed
  // at the third position.
  EXPECT_EQ(short_one.error().message,
            "parse error at line 1, column 3: syntax error while parsing value - invalid number; "
            "expected digit after '.'; last read: '1.' (byte 3)");
}

TEST(JsonReader, ParseObjectRefusesOtherValues) {
  // All of these are valid JSON, the last a string that holds braces, so the refusal comes from
  // the kind of the top value and not from its syntax.
  for (const char* text : {"[]", "null", "1", "\"{}\""}) {
    auto o = parse_object(text);
    ASSERT_FALSE(o) << text;
    EXPECT_NE(o.error().message.find("expected an object"), std::string::npos);
  }
}

TEST(JsonReader, LimitsNestingDepth) {
  // nested(3) gives "[[[]]]": the depth is the number of arrays open at once.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kDefaultMaxDepth)));
  auto too_deep = parse(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message.find("nesting"), std::string::npos);
  // Far deeper than any stack could take recursively, refused early.
  EXPECT_FALSE(parse(nested(1'000'000)));
  // Objects and arrays count alike and scalars do not: the 1 sits within two levels, while the
  // empty array below opens a third.
  EXPECT_TRUE(parse(R"({"a":{"b":1}})", {.max_depth = 2}));
  EXPECT_FALSE(parse(R"({"a":{"b":[]}})", {.max_depth = 2}));
}

TEST(JsonReader, DecodesStringsToUtf8) {
  // A raw literal, so the escapes reach the reader undecoded.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  // The length is given because of the NUL in the middle, where a plain C string would end: ten
  // single bytes, two for the accented letter and four for the surrogate pair make 16.
  EXPECT_EQ(*v->as_string(), std::string("a\"\\/\b\f\n\r\t\0\xc3\xa9\xf0\x9f\x98\x80", 16));
  auto raw = parse("\"\xe4\xb8\xad\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->as_string(), "\xe4\xb8\xad");
}

}  // namespace
}  // namespace vlim::common::json
