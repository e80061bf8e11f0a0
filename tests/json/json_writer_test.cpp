/*
 * Pins the exact text the JSON writer produces: key order, scalar spelling, escaping and the
 * repair of malformed UTF-8. Most checks compare bytes; the round trip compares parsed values
 * instead, because writing may reorder keys or respell numbers.
 */
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/json_reader.h"

namespace vlim::common::json {
namespace {

TEST(JsonWriter, FieldOrderAndSortedKeys) {
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump(ordered), R"({"z":1,"a":2})");
  // The plain json type sorts keys by byte value, so "B" (0x42) comes before "a" (0x61).
  nlohmann::json sorted;
  sorted["z"] = 1;
  sorted["a"] = 2;
  sorted["B"] = 3;
  EXPECT_EQ(dump(sorted), R"({"B":3,"a":2,"z":1})");
}

TEST(JsonWriter, ScalarForms) {
  struct Case {
    nlohmann::json value;
    const char* text;
  };
  // A double with a whole value keeps its ".0": 1e3 is written as 1000.0 and not as an integer.
  const Case cases[] = {
      {116.0, "116.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e3, "1000.0"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int64_t{INT64_MIN}, "-9223372036854775808"},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\b\f\n\r\t\"\\/", R"("\b\f\n\r\t\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(c.value), c.text);
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes every hex digit after it: \xffb would be one
  // escape.
  nlohmann::json j = {{"k", std::string("a\xff"
                                        "b")}};
  std::string out;
  EXPECT_NO_THROW(out = dump(j));
  EXPECT_EQ(out,
            "{\"k\":\"a\xef\xbf\xbd"
            "b\"}");
  nlohmann::ordered_json o = {{"k\xc0", "v"}};
  EXPECT_NO_THROW(out = dump(o));
  EXPECT_EQ(out, "{\"k\xef\xbf\xbd\":\"v\"}");
}

TEST(JsonWriter, FreeValuesLetTheLastDuplicateWin) {
  // The second "b" replaces the value but keeps the first position, so the ordered form starts
  // with "b" while to_text sorts it last.
  auto v = parse(R"({"b":1,"a":[1.5,-2,{"y":null,"x":true}],"b":"last"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"a":[1.5,-2,{"x":true,"y":null}],"b":"last"})");
  EXPECT_EQ(dump(to_ordered_json(*v)), R"({"b":"last","a":[1.5,-2,{"y":null,"x":true}]})");
}

TEST(JsonWriter, ReadAndWriteRoundTrip) {
  for (const char* text : {R"({"a":"\u0001é","b":[1,-1,1.0,1e-7,true,null],"c":{}})",
                           R"([18446744073709551615,-9223372036854775808])", R"("")"}) {
    auto first = parse(text);
    ASSERT_TRUE(first) << text;
    auto second = parse(to_text(*first));
    ASSERT_TRUE(second) << to_text(*first);
    EXPECT_EQ(*first, *second) << text;
  }
}

}  // namespace
}  // namespace vlim::common::json
