#include "engine/src/navi/navi_data.h"

#include <gtest/gtest.h>

#include <string>

namespace vlim {
namespace {

const std::string kMinimal = R"("code":200,"userId":"u1")";

std::optional<NaviData> answer(const std::string& extra_members) {
  return NaviData::from_navi_str("{" + kMinimal + (extra_members.empty() ? "" : ",") +
                                 extra_members + "}");
}

TEST(ServerAddr, ConnectableAddrPrefixesWebSockets) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {6, "wss://h:443"}, {5, "ws://h:443"}, {1, "h:443"}, {2, "h:443"}, {9, "h:443"},
  };
  for (const auto& [protocol, expected] : cases) {
    EXPECT_EQ((ServerAddr{"h:443", protocol, 1}.connectable_addr()), expected) << protocol;
  }
}

TEST(NaviAnswer, MinimalAnswerHasDefaultsOnly) {
  const auto navi = answer("");
  ASSERT_TRUE(navi.has_value());
  NaviData expected;
  expected.code = 200;
  expected.user_id = "u1";
  EXPECT_EQ(*navi, expected);
  EXPECT_EQ(navi->upload_video_time_limit, 300u);
}

TEST(NaviAnswer, RequiredFieldsRejectTheAnswer) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"code":1.0,"userId":"u"})", false},
      {R"({"code":"200","userId":"u"})", false},
      {R"({"code":200,"userId":5})", false},
      {R"({"userId":"u"})", false},
      {R"({"code":-3,"userId":"u"})", true},
      {R"({"code":200,"userId":"u")", false},  // not JSON
      {R"([1])", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(NaviData::from_navi_str(text).has_value(), accepted) << text;
  }
}

TEST(NaviAnswer, ServerListVersion2) {
  const auto navi = answer(R"("serverAddr":[{"addr":"a:1","protocol":1,"weight":3},
                                           {"addr":"b:2","protocol":2,"weight":1}])");
  ASSERT_TRUE(navi.has_value());
  const std::vector<ServerAddr> expected = {{"b:2", 2, 1}, {"a:1", 1, 3}};
  EXPECT_EQ(navi->server_addr_vec, expected);
  EXPECT_EQ(navi->origin_server_addr_vec, expected);

  EXPECT_FALSE(answer(R"("serverAddr":[{"addr":"a:1","protocol":1,"weight":3},
                                       {"addr":"b:2","protocol":2}])")
                   .has_value());
  EXPECT_FALSE(answer(R"("serverAddr":[{"addr":"a:1","protocol":1,"weight":1.5}])").has_value());
  // An empty array means no servers; version 1 keys are not consulted.
  const auto empty = answer(R"("serverAddr":[],"server":"x:1")");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->server_addr_vec.empty());
}

TEST(NaviAnswer, ServerListVersion1) {
  testing::internal::CaptureStdout();
  const auto navi =
      answer(R"("serverAddr":"ignored","server":"A:1","bs":"  B:2 ,,A:1,C:3","openTLS":1)");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(navi.has_value());
  const std::vector<ServerAddr> expected = {{"C:3", 2, 2}, {"B:2", 2, 3}, {"A:1", 2, 4}};
  EXPECT_EQ(navi->server_addr_vec, expected);
  EXPECT_EQ(navi->origin_server_addr_vec, expected);
  EXPECT_EQ(out, "cmp V1 serverAddr has duplicated, addr:A:1\n");

  const auto plain = answer(R"("server":"A:1","openTLS":true)");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->server_addr_vec, (std::vector<ServerAddr>{{"A:1", 1, 1}}));
}

TEST(NaviAnswer, OssConfig) {
  const auto navi =
      answer(R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":\"2\"},{\"s3\":\"up.s\",\"p\":\"+1\"}]")");
  ASSERT_TRUE(navi.has_value() && navi->oss_config.has_value());
  const std::vector<OssInfo> expected = {{"s3", "up.s", 1}, {"qiniu", "up.q", 2}};
  EXPECT_EQ(navi->oss_config->oss_info_vec, expected);

  const char* absent[] = {
      R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":1}]")",      // priority as a number
      R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":\"-\"}]")",  // sign alone
      R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":\"\"}]")",
      R"("ossConfig":"[{\"qiniu\":\"up.q\",\"p\":\"1x\"}]")",
      R"("ossConfig":"[{\"qiniu\":5}]")",
      R"("ossConfig":"[1]")",
      R"("ossConfig":"{}")",
      R"("ossConfig":"not json")",
      R"("ossConfig":[])",
  };
  for (const char* members : absent) {
    const auto n = answer(members);
    ASSERT_TRUE(n.has_value()) << members;  // a bad nested value never rejects the answer
    EXPECT_FALSE(n->oss_config.has_value()) << members;
  }
  // Vendor: the last other member in key order; no "p" means priority 0.
  const auto two = answer(R"("ossConfig":"[{\"b\":\"hb\",\"a\":\"ha\"},{\"p\":\"-1\"}]")");
  ASSERT_TRUE(two.has_value() && two->oss_config.has_value());
  EXPECT_EQ(two->oss_config->oss_info_vec, (std::vector<OssInfo>{{"", "", -1}, {"b", "hb", 0}}));
  EXPECT_EQ(answer(R"("ossConfig":"[]")")->oss_config, OssConfig{});
}

TEST(NaviAnswer, Location) {
  const auto off = answer(R"("location":"{\"configure\":0,\"distanceFilter\":5}")");
  EXPECT_EQ(off->location, (Location{.configure = false}));
  const auto on = answer(R"("location":"{\"configure\":1}")");
  EXPECT_EQ(on->location, (Location{.configure = true, .conv_types = std::vector<std::int64_t>{}}));
  const auto full = answer(
      R"("location":"{\"configure\":true,\"conversationTypes\":[1,\"2\",3.5,3],\"maxParticipant\":9}")");
  EXPECT_EQ(full->location, (Location{.configure = true,
                                      .conv_types = std::vector<std::int64_t>{1, 3},
                                      .max_participant = 9}));
  EXPECT_FALSE(answer(R"("location":"{}")")->location.has_value());
  EXPECT_FALSE(answer(R"("location":"{\"configure\":2}")")->location.has_value());
}

TEST(NaviAnswer, FlagsAndIntegersAreStrict) {
  const std::pair<const char*, std::optional<bool>> flags[] = {
      {"true", true}, {"false", false}, {"1", true}, {"0", false},
      {"2", {}},      {"\"1\"", {}},    {"1.0", {}}, {"null", {}},
  };
  for (const auto& [value, expected] : flags) {
    EXPECT_EQ(answer(std::string(R"("openUS":)") + value)->user_setting, expected) << value;
  }
  EXPECT_EQ(answer(R"("gifSize":2048)")->gif_max_size, 2048);
  EXPECT_EQ(answer(R"("gifSize":2048.0)")->gif_max_size, std::nullopt);
  EXPECT_EQ(answer(R"("gifSize":"2048")")->gif_max_size, std::nullopt);
  EXPECT_EQ(answer(R"("gifSize":18446744073709551615)")->gif_max_size, std::nullopt);
  // "openMp" fills both fields.
  const auto mp = answer(R"("openMp":1)");
  EXPECT_EQ(mp->public_service, true);
  EXPECT_EQ(mp->open_mp, true);
}

TEST(NaviAnswer, VideoTimesIsNeverZero) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"60", 60},          {"0", 300},      {"-5", 300},
      {"1.5", 300},        {"\"60\"", 300}, {"4294967295", 4294967295u},
      {"4294967296", 300},  // beyond 32 bits: the default, never a wrapped 0
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(answer(std::string(R"("videoTimes":)") + value)->upload_video_time_limit, expected)
        << value;
  }
}

TEST(NaviAnswer, LogPolicyAndExcludedTags) {
  const auto navi = answer(R"("logPolicy":"{\"url\":\"https://l\",\"level\":3,\"itv\":\"9\"}",)"
                           R"("excludeLogTag":"a, b,c,,d")");
  EXPECT_EQ(navi->log_policy, (LogPolicy{.url = "https://l", .level = 3}));
  EXPECT_EQ(navi->exclude_log_tag, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(answer(R"("logPolicy":"{bad")")->log_policy.has_value());
  EXPECT_FALSE(answer(R"("logPolicy":{})")->log_policy.has_value());
  EXPECT_FALSE(answer(R"("excludeLogTag":"")")->exclude_log_tag.has_value());
  EXPECT_FALSE(answer(R"("excludeLogTag":",")")->exclude_log_tag.has_value());
}

TEST(NaviAnswer, StatisticServer) {
  const auto navi = answer(
      R"("active":{"addrs":[{"addr":"s2","protocol":6,"weight":2},{"addr":"s1","protocol":6,"weight":1},{"addr":"bad"}]},"activeServer":"x")");
  EXPECT_EQ(navi->statistic_server, "s1");  // raw address, no prefix
  EXPECT_EQ(answer(R"("active":{},"activeServer":"x")")->statistic_server, "x");
  EXPECT_EQ(answer(R"("active":{},"activeServer":"")")->statistic_server, std::nullopt);
}

NaviData full_record() {
  NaviData navi;
  navi.code = -7;
  navi.voip_call_info = "{\"k\":1}";
  navi.oss_config = OssConfig{{{"s3", "up.s", 1}, {"qiniu", "up.q", 2}}};
  navi.location = Location{true, std::vector<std::int64_t>{1, 3}, 5, std::nullopt, 60};
  navi.public_service = true;
  navi.open_mp = true;
  navi.user_setting = false;
  navi.user_id = "user \"1\"";
  navi.translation_url = "https://t";
  navi.upload_video_time_limit = 60;
  navi.gif_max_size = 2048;
  navi.log_policy = LogPolicy{"https://l", 3, std::nullopt, 2};
  navi.exclude_log_tag = std::vector<std::string>{"a", "b"};
  navi.data_center = "dc";
  navi.log_server = "ls";
  navi.server_addr_vec = {{"b:2", 2, 1}, {"a:1", 6, 3}};
  navi.origin_server_addr_vec = navi.server_addr_vec;
  navi.open_gzip = true;
  navi.statistic_server = "s1";
  return navi;
}

TEST(NaviCache, RoundTripWithoutTheCallToken) {
  NaviData navi = full_record();
  navi.jwt_token = "secret-token";
  const auto text = navi.to_json_string();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("secret-token"), std::string::npos);
  EXPECT_EQ(text->find("jwt"), std::string::npos);
  EXPECT_EQ(
      text->rfind(R"({"code":-7,"voip_call_info":"{\"k\":1}","oss_config":{"oss_info_vec")", 0), 0u)
      << *text;

  const auto back = NaviData::from_json_str(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  navi.jwt_token.reset();
  EXPECT_EQ(*back, navi);

  const auto minimal = NaviData{}.to_json_string();
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(NaviData::from_json_str(*minimal), NaviData{});
}

TEST(NaviCache, StrictReading) {
  const std::string good = *full_record().to_json_string();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::pair<const char*, std::string> rejected[] = {
      {"no origin list",
       replaced(
           R"(,"origin_server_addr_vec":[{"addr":"b:2","protocol":2,"weight":1},{"addr":"a:1","protocol":6,"weight":3}])",
           "")},
      {"duplicate key", replaced(R"("code":-7,)", R"("code":-7,"code":-7,)")},
      {"nested duplicate", replaced(R"("protocol":2,)", R"("protocol":2,"protocol":2,)")},
      {"flag as number", replaced(R"("public_service":true)", R"("public_service":1)")},
      {"float code", replaced(R"("code":-7)", R"("code":-7.0)")},
      {"null user id", replaced(R"("user_id":"user \"1\"")", R"("user_id":null)")},
      {"address without weight", replaced(R"(,"weight":1})", "}")},
      {"oss without priority", replaced(R"(,"priority":1})", "}")},
      {"negative video limit",
       replaced(R"("upload_video_time_limit":60)", R"("upload_video_time_limit":-1)")},
      {"not json", good.substr(0, good.size() - 1)},
  };
  for (const auto& [what, text] : rejected) {
    EXPECT_FALSE(NaviData::from_json_str(text).has_value()) << what;
  }
  // Unknown keys are ignored; optional keys may be missing; a cached call
  // token from an older writer is still read.
  const auto tolerant = NaviData::from_json_str(
      R"({"code":1,"user_id":"u","upload_video_time_limit":300,"server_addr_vec":[],)"
      R"("origin_server_addr_vec":[],"new_key":[1,2],"jwt_token":"t"})");
  ASSERT_TRUE(tolerant.has_value());
  EXPECT_EQ(tolerant->jwt_token, "t");
  EXPECT_EQ(tolerant->location, std::nullopt);
}

}  // namespace
}  // namespace vlim
