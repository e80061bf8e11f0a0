/*
 * Checks the device report that goes out once per ISO week, first through its pure steps (week
 * number, due check, URL and body) and then as whole reports posted by an engine to the fixture's
 * statistics server. An engine test starts a report through the weekly check or directly. It then
 * reads the outcome from the requests the server saw, the stored report time and the -T and -R log
 * records. These records add up within a test, so a wait names the total expected so far.
 */
#include "engine/src/push/active_agent.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "engine/src/push/request_url_handle.h"
#include "tests/push/report_fixture.h"

namespace vlim::testing {
namespace {

using test::NaviReply;

// In milliseconds, like the times iso_week_of takes: 604'800'000. Adding it keeps the weekday and
// lands in the next ISO week.
constexpr std::int64_t kWeek = 7 * 86'400'000LL;

TEST(DeviceReportWeek, IsoWeekOfUtcTimes) {
  struct Case {
    std::int64_t ms;
    unsigned week;
  };
  // The pairs one millisecond apart pin the edge at Monday 00:00 UTC. Before 1970 the day must be
  // rounded down: -259'200'001 ms divided by 86'400'000 truncates to day -3, a Monday and so week
  // 1, while rounding down gives day -4, the Sunday that ends week 52. The two extreme values give
  // 0, a number no real week has.
  const Case cases[] = {
      {1'773'835'200'000, 12},  // 2026-03-18
      {1'742'385'600'000, 12},  // 2025-03-19
      {1'773'230'400'000, 11},  // 2026-03-11
      {1'609'718'399'999, 53},  // Sunday 2021-01-03, the last instant of 2020's week 53
      {1'609'718'400'000, 1},   // Monday 2021-01-04
      {1'735'516'800'000, 1},   // Monday 2024-12-30: week 1 of 2025
      {-259'200'000, 1},        // Monday 1969-12-29: week 1 of 1970
      {-259'200'001, 52},       // the instant before
      {kReportNow, 46},         //
      {std::numeric_limits<std::int64_t>::max(), 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(active_agent::iso_week_of(c.ms), c.week) << c.ms;
}

// The two week numbers are compared, not the time between them. A report stored 364 days ago
// therefore still counts, since both dates fall in week 12, while one stored seven days ago is
// due. A stored time later than now is due as well when its week differs.
TEST(DeviceReportWeek, DueWhenNothingStoredOrTheWeekNumberDiffers) {
  const std::int64_t now = 1'773'835'200'000;  // week 12 of 2026
  EXPECT_TRUE(active_agent::is_report_due(std::nullopt, now));
  EXPECT_FALSE(active_agent::is_report_due(now - 86'400'000, now)) << "the same week";
  EXPECT_FALSE(active_agent::is_report_due(1'742'385'600'000, now)) << "week 12 of last year";
  EXPECT_TRUE(active_agent::is_report_due(1'773'230'400'000, now)) << "week 11";
  EXPECT_TRUE(active_agent::is_report_due(now + kWeek, now)) << "a week later";
  EXPECT_TRUE(active_agent::is_report_due(std::numeric_limits<std::int64_t>::max(), now))
      << "no valid time: week 0";
}

TEST(DeviceReportUrl, ServerTextIsCompletedWithTheScheme) {
  struct Case {
    const char* server;
    const char* url;
  };
  const Case cases[] = {
      {"HTTP://h/", "HTTP://h//active.json"},           {"h", "https://h/active.json"},
      {"https://h:8443", "https://h:8443/active.json"}, {"hTTpS://h/x", "hTTpS://h/x/active.json"},
      {"ftp://h", "https://ftp://h/active.json"},       {"", "https:///active.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_url_handle::complete_request_url(c.server, "/active.json"), c.url);
  }
}

TEST(DeviceReportBody, FormValuesAndDeviceInfoAreEscapedOnlyWhereTheyMustBe) {
  EngineBuilderParam param;
  param.app_key = "abcdefgh12345678";
  param.platform = Platform::Android;
  param.os_version = "13";
  param.app_version = "1.0";
  param.package_name = "com.example";
  param.sdk_version = "5.1";
  // The timestamp is given in seconds, and the braces and quotes of deviceInfo go out raw, not
  // percent-encoded.
  EXPECT_EQ(active_agent::format_device_info_body("dev1", param, 1'700'000'000, NetworkType::Wifi),
            "deviceId=dev1&appKey=abcdefgh12345678&timestamp=1700000000&deviceInfo={\"device\":"
            "\"dev1\",\"osName\":\"Android\",\"osVersion\":\"13\",\"appVersion\":\"1.0\","
            "\"bundleId\":\"com.example\",\"sdkVersion\":\"5.1\",\"network\":\"Wifi\"}");

  // Two kinds of escaping meet here. Form values are percent-encoded, with + as %2B because a form
  // decoder reads a bare plus as a space. The quote in the OS version sits inside the JSON and
  // gets a backslash instead.
  param.os_version = "1\"3";
  param.app_key = "k=1+2";
  param.platform = Platform::HarmonyOS;
  // The device ID is percent-encoded inside the JSON too, so that its & cannot end the deviceInfo
  // form value early. An unknown network gives an empty string, not a missing member.
  EXPECT_EQ(active_agent::format_device_info_body("a&b c", param, 5, std::nullopt),
            "deviceId=a%26b%20c&appKey=k%3D1%2B2&timestamp=5&deviceInfo={\"device\":"
            "\"a%26b%20c\",\"osName\":\"HarmonyOS\",\"osVersion\":\"1\\\"3\",\"appVersion\":"
            "\"1.0\",\"bundleId\":\"com.example\",\"sdkVersion\":\"5.1\",\"network\":\"\"}");
}

// The helpers block until their coroutine has a result. check() tells just whether a report was
// due, so tests wait for the -R record to learn how it ended; report() hands back the Result with
// its error.
class DeviceReportTest : public ReportTest {
 protected:
  bool check() { return run_value(rt, active_agent::post_active_device_info_if_needed(engine)); }
  Result<void> report() { return run_value(rt, active_agent::report_device_info(engine)); }
  std::optional<std::int64_t> stored_time() {
    // The store is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object and go away with it.
    return run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<std::int64_t>> {
      co_return co_await s.get_report_active_info_cache_timestamp();
    }(store()));
  }
  void set_network(NetworkType type) {
    run_value(rt, [](EngineContext& e, NetworkType t) -> asio::awaitable<bool> {
      co_await e.env().set_network_type(t);
      co_return true;
    }(*engine, type));
  }
};

TEST_F(DeviceReportTest, ReportsOnceAWeekWithTheExactBody) {
  set_network(NetworkType::Wifi);
  ASSERT_TRUE(check()) << "nothing stored yet";
  const auto r = wait_tagged("P-post_active_device_info-R", 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].content, R"({"post_status":"Success"})");

  const auto calls = stats.report_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/active.json");
  EXPECT_EQ(calls[0].body,
            "deviceId=dev1&appKey=abcdefgh12345678&timestamp=1700000000&deviceInfo={\"device\":"
            "\"dev1\",\"osName\":\"Android\",\"osVersion\":\"13\",\"appVersion\":\"1.0\","
            "\"bundleId\":\"com.example\",\"sdkVersion\":\"5.1\",\"network\":\"Wifi\"}");
  EXPECT_EQ(calls[0].header("User-Agent"), "vl-core-sdk/1.0.0");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The stored time is in milliseconds, while the body carries the same moment in seconds.
  EXPECT_EQ(stored_time(), kReportNow);

  const auto t = tagged("P-post_active_device_info-T");
  ASSERT_EQ(t.size(), 1u);
  // The -T record names the server alone, without /active.json. Its non-zero trace ID returns in
  // the -R record, which ties the two together.
  EXPECT_EQ(t[0].content, R"({"post_url":")" + stats.base_url() + "\"}");
  EXPECT_NE(t[0].trace_id, 0);
  EXPECT_EQ(r[0].trace_id, t[0].trace_id);

  // The rest of the week nothing is due; the next week is.
  clock->advance(2 * 86'400'000);
  // 1700000000 is a Tuesday in week 46: two days later it is still week 46, and seven days later
  // it is week 47.
  EXPECT_FALSE(check());
  clock->set(kReportNow + kWeek);
  EXPECT_TRUE(check());
  ASSERT_EQ(wait_tagged("P-post_active_device_info-R", 2).size(), 2u);
  EXPECT_EQ(stats.report_calls().size(), 2u);
  EXPECT_EQ(stored_time(), kReportNow + kWeek);
}

TEST_F(DeviceReportTest, ValuesReachTheServiceAsTheHostGaveThem) {
  // The ID is made of characters that have a meaning in the form or in the JSON; both places must
  // read back as the original text.
  build({.device_id = "a&b=c d\"e"});
  ASSERT_TRUE(report());
  const auto calls = stats.report_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].form.at(0).second, "a&b=c d\"e");
  EXPECT_EQ(calls[0].member("device"), "a&b=c d\"e");
  EXPECT_EQ(calls[0].member("network"), "") << "the host never reported a network";
  // Comparing whole lists pins the order of the members as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : calls[0].members) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "osName", "osVersion", "appVersion",
                                            "bundleId", "sdkVersion", "network"}));
}

TEST_F(DeviceReportTest, FailedAttemptsAreRetriedAndTheSecondErrorStands) {
  const auto not_json = NaviReply::with(200, "<html>ok</html>");
  const auto code_text = NaviReply::with(200, R"({"code":"200"})");
  struct Case {
    const char* what;
    std::vector<NaviReply> answers;
    std::string status;
    std::size_t requests;
  };
  // Success takes a JSON object whose code is the integer 200: the string, 201 and 200.0 fail as
  // an HTTP 500 does. A report makes at most three requests and stops at the first success. In the
  // second case the attempts meet a 500, an unparsable body and a 201, and the status is
  // JsonParserFailed, the error of the second attempt and not of the last.
  const std::vector<Case> cases = {
      {"code as a string", {code_text, code_text, code_text}, "NaviReqFailed", 3},
      {"500, no JSON, 201",
       {NaviReply::with(500), not_json, NaviReply::with(200, R"({"code":201})")},
       "JsonParserFailed",
       3},
      {"no JSON, 500, a float code",
       {not_json, NaviReply::with(500), NaviReply::with(200, R"({"code":200.0})")},
       "NaviReqFailed",
       3},
      {"an array, then success",
       {NaviReply::with(200, "[200]"), NaviReply::with(200, R"({"code":200,"x":1})")},
       "Success",
       2},
  };
  // Counts across all cases, because wait_tagged also sees the records of earlier ones.
  std::size_t reports = 0;
  for (const auto& c : cases) {
    // Each case needs an engine with no report time stored for this week, or check() would find
    // nothing due.
    build({});
    stats.answer_reports_next(c.answers);
    const std::size_t before = stats.report_calls().size();
    ASSERT_TRUE(check()) << c.what;
    const auto r = wait_tagged("P-post_active_device_info-R", ++reports);
    ASSERT_EQ(r.size(), reports) << c.what;
    EXPECT_EQ(r.back().content, R"({"post_status":")" + c.status + "\"}") << c.what;
    EXPECT_EQ(stats.report_calls().size() - before, c.requests) << c.what;
    // A time stored after a failure would put off the next try until another week.
    EXPECT_EQ(stored_time().has_value(), c.status == "Success") << c.what;
  }
  // The same week: a failed report leaves the stored time, so it is due again.
  build({});
  stats.answer_reports_next({code_text, code_text, code_text});
  // The result is dropped: this call takes the earlier texts away, so that dev holds this report
  // alone.
  dev_texts();
  ASSERT_TRUE(check());
  ASSERT_EQ(wait_tagged("P-post_active_device_info-R", ++reports).size(), reports);
  const auto dev = dev_texts();
  // There is no rebuild before this check, so it is due only because the failed report stored
  // nothing. dev was read before it, which keeps the second report out of the expected lines.
  EXPECT_TRUE(check());
  ASSERT_EQ(wait_tagged("P-post_active_device_info-R", ++reports).size(), reports);
  const std::vector<std::string> expected = {
      "report device info failed, msg: {\"code\":\"200\"}",
      "report device token failed, retrying... (attempt 2/3)",
      "report device info failed, msg: {\"code\":\"200\"}",
      "report device token failed, retrying... (attempt 3/3)",
      "report device info failed, msg: {\"code\":\"200\"}",
      "report device info failed after 3 attempts",
  };
  std::vector<std::string> report_texts;
  // Three failures give two retry lines, each naming the attempt about to start, and one closing
  // line. Other texts are passed over.
  for (const auto& t : dev) {
    if (t.starts_with("report device")) report_texts.push_back(t);
  }
  EXPECT_EQ(report_texts, expected);
}

TEST_F(DeviceReportTest, NoAnswerTimesOutEachAttempt) {
  // The limit holds for each attempt by itself, so three silent answers take about 900 ms in all.
  build({.http_report = 300ms});
  stats.answer_reports_all(NaviReply::silent());
  const auto got = report();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::HttpReqTimeout);
  EXPECT_EQ(stats.report_calls().size(), 3u);
  EXPECT_EQ(stored_time(), std::nullopt);
}

TEST_F(DeviceReportTest, StatisticsServerOfTheNavigationDataWinsAndAnEmptyOneFails) {
  build({.statistic_server = ""});
  dev_texts();
  const auto empty = report();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), EngineError::HttpReqFailed);
  // The -T record is written even though the report fails before a request is made.
  EXPECT_EQ(contents("P-post_active_device_info-T").back(), R"({"post_url":""})");
  // No request: "https:///active.json" would go to a host "active.json".
  for (const auto& text : dev_texts()) EXPECT_FALSE(text.starts_with("http request")) << text;

  // An upper-case scheme is kept; the navigation data's server is asked.
  std::string server = stats.base_url();
  std::transform(server.begin(), server.begin() + 4, server.begin(), ::toupper);
  NaviData navi;
  // The engine itself still has an empty server, so a report that gets through must have used this
  // one.
  navi.statistic_server = server;
  run_value(rt, [](EngineContext& e, NaviData d) -> asio::awaitable<bool> {
    co_await e.env().set_navi_data(e.status_manager(), std::move(d));
    co_return true;
  }(*engine, navi));
  ASSERT_TRUE(report());
  // One request in total: the failed report above added none.
  EXPECT_EQ(stats.report_calls().size(), 1u);
  EXPECT_EQ(contents("P-post_active_device_info-T").back(), R"({"post_url":")" + server + "\"}");
}

}  // namespace
}  // namespace vlim::testing
