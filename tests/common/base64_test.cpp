/*
 * Checks a base64 encoder against fixed pairs, runs a strict and a lenient decoder over one shared
 * table, then feeds encoded bytes back to the strict one. A refusal is an empty optional, which
 * differs from the empty string that empty input decodes to.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vlim::common {
namespace {

TEST(Base64, EncodesTheStandardPaddedForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The lengths cover all three padding cases. The last row reaches the two symbols that differ in
  // the URL-safe alphabet: FB FF splits into 62, 63 and 60, giving "+/8" and one pad.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(base64::encode(c.in), c.out) << c.in;
  // No line breaks however long the input.
  EXPECT_EQ(base64::encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(Base64, DecodersAcceptTheirFormsOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> strict;
    std::optional<std::string> lenient;
  };
  // In "Zm9vYh==" the final h is 33, binary 100001. Its top two bits complete the b and the low
  // four should be zero, as in g (32), so only the lenient decoder takes it.
  const Case cases[] = {
      {"", "", ""},
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9vYg==", "foob", "foob"},
      {"Zm9vYmE=", "fooba", "fooba"},
      {"+/8=", "\xfb\xff", "\xfb\xff"},
      // URL-safe alphabet and missing padding: lenient only.
      {"-_8=", std::nullopt, "\xfb\xff"},
      {"-_8", std::nullopt, "\xfb\xff"},
      {"Zm9vYg", std::nullopt, "foob"},
      // Non-canonical trailing bits.
      {"Zm9vYh==", std::nullopt, "foob"},
      // Never accepted: one character left over, stray characters, misplaced
      // or excess padding.
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zm9v Yg==", std::nullopt, std::nullopt},
      {"Zm9v\nYg==", std::nullopt, std::nullopt},
      {"Zm9vYg=", std::nullopt, std::nullopt},
      {"Zm=vYg==", std::nullopt, std::nullopt},
      {"Zm9vY===", std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt},
      {"=", std::nullopt, std::nullopt},
      {"Zm9v*", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::decode_strict(c.in), c.strict) << c.in;
    EXPECT_EQ(base64::decode_lenient(c.in), c.lenient) << c.in;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, 74 and so on leave remainders 0, 1 and 2 in turn when divided by 3, so each
  // padding form is tried.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(base64::decode_strict(base64::encode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace vlim::common
