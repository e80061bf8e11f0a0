/*
 * Checks the area profiles: the lookup from numeric code to profile, the server hosts built under
 * an area's Base64-coded domain, the decoder itself, and the completion of navigation URLs.
 * all_areas() supplies the profiles that the host and domain tests loop over, and the host test
 * decodes each domain with the same decoder that is tested here case by case.
 */
#include "engine/src/area/area_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vlim {
namespace {

std::vector<std::unique_ptr<AreaProfile>> all_areas() {
  std::vector<std::unique_ptr<AreaProfile>> areas;
  // The order of the codes fixes the positions: code 1 lands at index 0, where the domain test
  // expects "bj".
  for (int code = 1; code <= 5; ++code) areas.push_back(area_profile_from_code(code));
  return areas;
}

TEST(AreaProfile, CodesSelectAreasAndUnknownCodesNone) {
  const std::vector<std::string> keys{"bj", "sga", "na", "sgb", "sau"};
  for (int code = 1; code <= 5; ++code) {
    auto area = area_profile_from_code(code);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->get_key(), keys[static_cast<std::size_t>(code - 1)]);
  }
  EXPECT_EQ(area_profile_from_code(0), nullptr);
  EXPECT_EQ(area_profile_from_code(6), nullptr);
}

TEST(AreaProfile, EveryHostListHasItsKindsSizeUnderTheAreaDomain) {
  for (const auto& area : all_areas()) {
    const std::string domain = area_profile::base64_decode(area->get_domain(area->get_key()));
    ASSERT_FALSE(domain.empty()) << area->get_key();
    const std::vector<std::pair<std::string, std::size_t>> kinds{
        {"navi", 2}, {"log", 1}, {"stat", 1}, {"cc", 2}};
    for (const auto& [kind, count] : kinds) {
      const auto hosts = area->get_servers(kind);
      ASSERT_EQ(hosts.size(), count) << area->get_key() << " " << kind;
      for (const auto& host : hosts) {
        EXPECT_TRUE(host.ends_with("." + domain)) << host;
        // A bare "." + domain would pass the check above; the length asks for at least one
        // character before that dot.
        EXPECT_GT(host.size(), domain.size() + 1) << host;
      }
    }
    EXPECT_EQ(area->get_navi_servers(), area->get_servers("navi"));
    EXPECT_EQ(area->get_log_servers(), area->get_servers("log"));
    EXPECT_EQ(area->get_statistic_servers(), area->get_servers("stat"));
    EXPECT_EQ(area->get_cloud_control_servers(), area->get_servers("cc"));
    // Kinds match by exact case, and an unknown kind gives an empty list, not an error.
    EXPECT_TRUE(area->get_servers("NAVI").empty());
    EXPECT_TRUE(area->get_servers("").empty());
  }
}

TEST(AreaProfile, DomainLookupIsSharedAndExact) {
  const auto areas = all_areas();
  const std::string bj = areas[0]->get_domain("bj");
  EXPECT_FALSE(bj.empty());
  for (const auto& area : areas) {
    // Each profile is asked for the domain of "bj", not for its own, so the lookup has to know the
    // other areas too.
    EXPECT_EQ(area->get_domain("bj"), bj);
    EXPECT_EQ(area->get_domain("BJ"), "");
    EXPECT_EQ(area->get_domain("zz"), "");
  }
  // Different areas really live under different domains.
  EXPECT_NE(SgbAreaProfile().get_navi_servers(), BjAreaProfile().get_navi_servers());
}

TEST(AreaProfile, Base64DecodeIsStrict) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In "YR==" the R is 17 (010001), whose low four bits belong to no byte and must be zero, as in
  // Q, 16 (010000). Refused text and empty text both give an empty string.
  const std::vector<Case> cases{
      {"", ""},         {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"w6k=", "\xC3\xA9"},  // é
      {"YQ=", ""},       // length not a multiple of 4
      {"YQ", ""},        // padding missing
      {"Y===", ""},      // too much padding
      {"YQ==YWJj", ""},  // padding inside the text
      {"YW=j", ""},      // data after padding
      {"YR==", ""},      // non-zero bits below the last byte
      {"YW I", ""},      // outside the alphabet
      {"YW-_", ""},      // URL-safe alphabet is not standard Base64
      {"/w==", ""},      // 0xFF is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(area_profile::base64_decode(c.in), c.out) << c.in;
}

TEST(AreaProfile, NaviUrlCompletion) {
  EXPECT_TRUE(check_navi_url("http://"));
  EXPECT_TRUE(check_navi_url("HTTPS://x"));
  EXPECT_FALSE(check_navi_url("https:/"));
  EXPECT_FALSE(check_navi_url("ftp://x"));
  EXPECT_FALSE(check_navi_url(""));

  const std::vector<std::string> in{"nav.example.org", "HTTP://Up.Example/", "", "https://a.b"};
  EXPECT_EQ(
      complete_public_navi_url(in),
      (std::vector<std::string>{
          "https://nav.example.org/v2/navi.json?cloud=0", "HTTP://Up.Example//v2/navi.json?cloud=0",
          "https:///v2/navi.json?cloud=0", "https://a.b/v2/navi.json?cloud=0"}));
  EXPECT_EQ(complete_private_navi_url({"h"}),
            (std::vector<std::string>{"https://h/v2/navi.json?cloud=1"}));
  EXPECT_TRUE(complete_public_navi_url({}).empty());
}

}  // namespace
}  // namespace vlim
