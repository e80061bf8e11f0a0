/*
 * Pins the results of readers that accept loosely typed JSON, and of the text map and host helpers
 * beside them. Most checks are tables: value_of parses a row's JSON text, a reader converts it,
 * and outcome folds the value or the failure text into one variant, so that a row can state
 * either. The wording of the failures is compared too, so changing a message breaks rows here.
 */
#include "engine/src/vmsp/message/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/json/json_reader.h"

namespace vlim {
namespace {

namespace json = common::json;

// A text that does not parse fails the test but yields a default Value, so the rest of the
// caller's table still runs.
json::Value value_of(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// A reader outcome: the value, or the failure text.
template <class T>
using Outcome = std::variant<T, std::string>;

template <class T>
Outcome<T> outcome(const json::JsonResult<T>& r) {
  if (r) return *r;
  return r.error().message;
}

TEST(TolerantReaders, BoolOrInt) {
  using O = Outcome<bool>;
  // Bare integers may use the signed 64-bit range: 9223372036854775807 is true, one more is an
  // error. Quoted ones are held to unsigned 32 bits, so "4294967296" is too large. In
  // "99999999999x" the overflow is met before the bad letter and is what gets reported. A literal
  // on the right selects the string alternative, because variant does not turn a pointer into a
  // bool.
  const std::pair<const char*, O> cases[] = {
      {"true", true},
      {"false", false},
      {"0", false},
      {"-0", false},
      {"1", true},
      {"4294967295", true},
      {"9223372036854775807", true},
      {"9223372036854775808", "int_as_bool error"},
      {"18446744073709551615", "int_as_bool error"},
      {"-3", true},
      {"0.0", "int_as_bool error"},
      {"1e3", "int_as_bool error"},
      {R"("TRUE")", true},
      {R"("False")", false},
      {R"("+1")", true},
      {R"("00")", false},
      {R"("7")", true},
      {R"("-1")", "invalid digit found in string"},
      {R"("+")", "invalid digit found in string"},
      {R"("-")", "invalid digit found in string"},
      {R"(" 1")", "invalid digit found in string"},
      {R"("1.0")", "invalid digit found in string"},
      {R"("yes")", "invalid digit found in string"},
      {R"("")", "cannot parse integer from empty string"},
      {R"("4294967295")", true},
      {R"("4294967296")", "number too large to fit in target type"},
      {R"("99999999999x")", "number too large to fit in target type"},
      {"null", "expected deserializer to bool"},
      {"[]", "expected deserializer to bool"},
      {"{}", "expected deserializer to bool"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(deserializer_bool_or_int_to_bool(value_of(text))), expected) << text;
  }
}

TEST(TolerantReaders, IntegersOrStrings) {
  struct Case {
    const char* text;
    // Numbers in the unsigned columns need their u suffix: variant refuses the narrowing from int,
    // so a plain 5 would match no alternative.
    Outcome<std::uint32_t> u32;
    Outcome<std::int64_t> i64;
    Outcome<std::uint64_t> u64;
  };
  // A bare number that does not fit is an error, while a quoted one that cannot be read becomes 0:
  // 4294967296 fails for u32, but "4294967296" gives 0. For quoted text a result of 0 can thus
  // mean a real zero, a bad digit or an overflow.
  const Case cases[] = {
      {"true", "expected deserializer to u32", "expected deserializer to i64",
       "expected deserializer to u64"},
      {"null", "expected deserializer to u32", "expected deserializer to i64",
       "expected deserializer to u64"},
      {"[1]", "expected deserializer to u32", "expected deserializer to i64",
       "expected deserializer to u64"},
      {"{}", "expected deserializer to u32", "expected deserializer to i64",
       "expected deserializer to u64"},
      {"0", 0u, 0, 0u},
      {"4294967295", 4294967295u, 4294967295, 4294967295u},
      {"4294967296", "number too large for u32", 4294967296, 4294967296u},
      {"9223372036854775807", "number too large for u32", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", "number too large for u32", "invalid number", 9223372036854775808u},
      {"18446744073709551615", "number too large for u32", "invalid number", UINT64_MAX},
      {"-1", "invalid number", -1, "invalid number"},
      {"-9223372036854775808", "invalid number", INT64_MIN, "invalid number"},
      {"5.0", "invalid number", "invalid number", "invalid number"},
      {"0.5", "invalid number", "invalid number", "invalid number"},
      {"1e3", "invalid number", "invalid number", "invalid number"},
      {R"("+5")", 5u, 5, 5u},
      {R"("-5")", 0u, -5, 0u},
      {R"(" 5")", 0u, 0, 0u},
      {R"("")", 0u, 0, 0u},
      {R"("+")", 0u, 0, 0u},
      {R"("-")", 0u, 0, 0u},
      {R"("12a")", 0u, 0, 0u},
      {R"("4294967296")", 0u, 4294967296, 4294967296u},
      {R"("-9223372036854775808")", 0u, INT64_MIN, 0u},
      {R"("9223372036854775808")", 0u, 0, 9223372036854775808u},
      {R"("18446744073709551615")", 0u, 0, UINT64_MAX},
      {R"("18446744073709551616")", 0u, 0, 0u},
  };
  for (const Case& c : cases) {
    // One parsed value goes through all three readers, so none of them may change it.
    auto v = value_of(c.text);
    EXPECT_EQ(outcome(deserializer_int_or_str_to_u32(v)), c.u32) << c.text;
    EXPECT_EQ(outcome(deserializer_int_or_str_to_i64(v)), c.i64) << c.text;
    EXPECT_EQ(outcome(deserializer_int_or_str_to_u64(v)), c.u64) << c.text;
  }
}

TEST(TolerantReaders, Texts) {
  // Strings come back unquoted, other values as compact JSON with sorted keys. Numbers are printed
  // anew, not copied: 1e3 becomes 1000.0.
  const std::pair<const char*, const char*> cases[] = {
      {R"("a\"b")", "a\"b"},
      {"true", "true"},
      {"12", "12"},
      {"1.5", "1.5"},
      {"-0.0", "-0.0"},
      {"1e3", "1000.0"},
      {"null", "null"},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"([ "x" , {"z":"\u00e9","y":1} ])", "[\"x\",{\"y\":1,\"z\":\"\xc3\xa9\"}]"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = value_of(text);
    EXPECT_EQ(deserializer_to_string(v), expected) << text;
    // JSON null gives the text "null" here too, not an empty optional.
    auto optional_text = deserializer_to_string_with_option(v);
    ASSERT_TRUE(optional_text) << text;
    EXPECT_EQ(*optional_text, std::optional<std::string>(expected)) << text;
  }
}

TEST(TolerantReaders, ListsAndMaps) {
  using Vec = std::optional<std::vector<std::string>>;
  EXPECT_EQ(deserialize_to_option_vec(value_of(R"(["x",2,{"b":1,"a":0},null])")),
            (Vec{{"x", "2", R"({"a":0,"b":1})", "null"}}));
  // An empty array is a present, empty list; nullopt is kept for values that are not arrays.
  EXPECT_EQ(deserialize_to_option_vec(value_of("[]")), Vec{std::vector<std::string>{}});
  for (const char* text : {R"("x")", "null", "{}", "1"}) {
    EXPECT_EQ(deserialize_to_option_vec(value_of(text)), std::nullopt) << text;
  }

  using Map = std::optional<TextMap>;
  // Of the two s2 members the later one wins, so x is replaced by y.
  EXPECT_EQ(
      deserialize_to_option_map(value_of(R"({"s":"v","n":12,"o":{"k":[1]},"s2":"x","s2":"y"})")),
      (Map{{{"s", "v"}, {"n", "12"}, {"o", R"({"k":[1]})"}, {"s2", "y"}}}));
  for (const char* text : {"[]", "null", R"("x")"}) {
    EXPECT_EQ(deserialize_to_option_map(value_of(text)), std::nullopt) << text;
  }
}

TEST(ExpansionMap, FromAndToJson) {
  EXPECT_EQ(json_to_map(""), TextMap{});
  EXPECT_EQ(json_to_map("[1,2]"), TextMap{});
  EXPECT_EQ(json_to_map("null"), TextMap{});
  EXPECT_EQ(json_to_map(R"("text")"), TextMap{});
  // Members that are not strings are left out without an error.
  EXPECT_EQ(json_to_map(R"({"n":1,"s":"v","o":{}})"), (TextMap{{"s", "v"}}));
  EXPECT_EQ(json_to_map(R"({"k":"a","k":"b"})"), (TextMap{{"k", "b"}}));
  // The duplicate is settled before the non-strings are dropped: 1 replaces "a" and then goes
  // itself, so nothing is left.
  EXPECT_EQ(json_to_map(R"({"k":"a","k":1})"), TextMap{});
  // A single blank is a parse failure, although the empty text above gives an empty map.
  for (const char* bad : {"{", " ", R"({"a":"b"} x)", "nope"}) {
    EXPECT_EQ(json_to_map(bad), std::unexpected(EngineError::JsonParserFailed)) << bad;
  }

  TextMap map;
  map["b"] = "2";
  // The newline has to be escaped in the output, while the three UTF-8 bytes pass through as they
  // are.
  map["a"] = "1\n\xe4\xb8\xad";
  EXPECT_EQ(map_to_json(map), "{\"a\":\"1\\n\xe4\xb8\xad\",\"b\":\"2\"}");
  EXPECT_EQ(map_to_json({}), "{}");
  EXPECT_EQ(json_to_map(map_to_json(map)), map);
}

TEST(GetHost, CutsSchemePathAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://nav.example.com:8443/v2/navi.json", "nav.example.com"},
      {"im.example.com:443", "im.example.com"},
      {"im.example.com/path:80", "im.example.com"},
      {"im.example.com", "im.example.com"},
      {"tcp://10.0.0.1", "10.0.0.1"},
      {"a://b://c", "b"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"https://[::1]/x", "[::1]"},
      {"[::1", "["},
      {"://", ""},
      {":443", ""},
      {"", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(get_host(address), host) << address;
}

}  // namespace
}  // namespace vlim
