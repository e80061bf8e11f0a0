/*
 * Checks push_token_agent from its text helpers up to whole reports sent to a test server. The
 * plain tests pin the signature, key, cipher and list texts to fixed values. The fixture tests
 * then store a token list, let the agent report it in up to three attempts, and read the outcome
 * from three places: the server's calls, the final log record and the stored result flag. A report
 * started by setting a list runs detached, so these tests wait for its final record before looking
 * at the flag.
 */
#include "engine/src/push/push_token_agent.h"

#include "common/base64.h"
#include "tests/push/report_fixture.h"

namespace vlim::testing {
namespace {

using push_token_agent::PushTokenInfo;
using test::NaviReply;

// The plaintext of a report for the fixture's device and one token. It is compared as text and
// also encrypted below, so member order and spacing matter: any change here changes the expected
// ciphertext too.
constexpr const char* kDocument =
    R"({"deviceId":"dev1","osVersion":"X","sdkVersion":"5.1","packageName":"com.example",)"
    R"("os":"M","tokenList":[{"type":"fcm","token":"t1"}]})";

TEST(PushTokenCrypto, SignatureKeyAndCiphertextMatchIndependentVectors) {
  EXPECT_EQ(push_token_agent::signature("abcdefgh12345678", "42", "1700000000123"),
            "c21b506a29c51477e3b29dd8ea6c90f18f06393b");
  // Characters, not bytes, are reversed.
  EXPECT_EQ(push_token_agent::signature("k\xC3\xA9\xF0\x9F\x98\x80y", "7", "1700000000123"),
            "68f266b269eb76ce5d7eac58afd41aad5e559b11");
  // The byte 0xFF never occurs in UTF-8, so this key has no characters to reverse and there is no
  // signature.
  EXPECT_EQ(push_token_agent::signature("abcdefgh\xFF", "7", "1700000000123"), std::nullopt);

  // The key joins the first eight characters of the app key to the last eight digits of the
  // timestamp: "abcdefgh" and "00000123" give the 16 bytes expected here.
  const auto key = push_token_agent::report_key("abcdefgh12345678", "1700000000123");
  ASSERT_EQ(key, "abcdefgh00000123");
  const auto cipher = push_token_agent::encrypt(*key, *key, kDocument);
  EXPECT_EQ(
      cipher,
      "OSfLzaDeO4ujbGDD6Os6DN7spV8HDcLvYns+X8nTbyQUutB+EKJx8MLZq2mIUn/qcxyqE3ckEmiXnGBh5zMDP2B81"
      "nYJ/B2jr0kNbngC53iqFwuO+tQyCKhOBBWG2TkXCMSNPHvSKdkGz+sWh0jmOj1zo1rlWOfVvPnixqFrg+I1TYpAOD"
      "HSr4M3DpY9Hvzd");
  // The document is 133 bytes long, and padding fills it up to nine 16-byte blocks, which makes
  // 144.
  EXPECT_EQ(common::base64::decode_strict(cipher.value_or(""))->size(), 144u);

  // Both inputs must supply eight characters. Seven on either side give no key, while exactly
  // eight on each side are enough.
  EXPECT_EQ(push_token_agent::report_key("abcdefg", "1700000000123"), std::nullopt);
  EXPECT_EQ(push_token_agent::report_key("abcdefgh", "1234567"), std::nullopt);
  EXPECT_EQ(push_token_agent::report_key("abcdefgh", "12345678"), "abcdefgh12345678");
  // Both of the first two arguments must be exactly 16 bytes long; 15 and 17 are refused rather
  // than padded or cut.
  for (const std::string_view bad : {"", "abcdefgh0000012", "abcdefgh000001234"}) {
    EXPECT_EQ(push_token_agent::encrypt(bad, *key, "x"), std::nullopt) << bad;
    EXPECT_EQ(push_token_agent::encrypt(*key, bad, "x"), std::nullopt) << bad;
  }
  // PKCS#7 always pads: 16 bytes of data take two blocks.
  EXPECT_EQ(common::base64::decode_strict(*push_token_agent::encrypt(*key, *key, ""))->size(), 16u);
  EXPECT_EQ(common::base64::decode_strict(*push_token_agent::encrypt(*key, *key, *key))->size(),
            32u);
}

TEST(PushTokenList, ListTextAndItsRecordForm) {
  EXPECT_EQ(push_token_agent::serialize_push_token_info_vec({}), "[]");
  EXPECT_EQ(push_token_agent::serialize_push_token_info_vec({{"fcm", "t1"}, {"a\"b", ""}}),
            R"([{"type":"fcm","token":"t1"},{"type":"a\"b","token":""}])");
  EXPECT_EQ(push_token_agent::serialize_push_token_info_vec({{"fcm", "t\xFF"}}), std::nullopt);

  // For log records the token gives way to its length and eight hex digits of its hash, so records
  // can be matched without showing it. Text that is not a JSON list is hashed whole, as the last
  // check shows.
  EXPECT_EQ(push_token_agent::push_token_info_for_record(R"([{"type":"fcm","token":"t1"}])"),
            R"([{"type":"fcm","token":"len=2,sha256:628b49d9"}])");
  EXPECT_EQ(push_token_agent::push_token_info_for_record("[]"), "[]");
  EXPECT_EQ(push_token_agent::push_token_info_for_record("t1"), "len=2,sha256:628b49d9");
}

class PushTokenReportTest : public ReportTest {
 protected:
  // The base fixture searches every record and developer-log text for this string at tear-down, so
  // each test here also proves that the token is not logged.
  PushTokenReportTest() { keep_secret("t1"); }

  // Whether a report started.
  Result<bool> set(std::vector<PushTokenInfo> list) {
    const auto post =
        run_value(rt, push_token_agent::set_push_token_info_vec(engine, std::move(list)));
    if (!post) return std::unexpected(post.error());
    return post->request_post;
  }
  bool check() { return run_value(rt, push_token_agent::post_push_token_info_if_needed(engine)); }
  // Runs one report to its end and returns its result, past the stored list and the decision
  // whether a report is needed.
  Result<void> report(std::string list) {
    return run_value(rt, push_token_agent::report_push_token_info(engine, std::move(list)));
  }
  std::optional<std::string> stored_list() {
    // The store is passed as a parameter because a coroutine keeps its parameters in its frame,
    // whereas captures would live only in the lambda object.
    return run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await s.get_report_cache_push_token(kReportAppKey, "dev1");
    }(store()));
  }
  // Three states: no value while the stored list has no result yet, false after a failed report,
  // true after a successful one.
  std::optional<bool> stored_flag() {
    return run_value(rt, [](GlobalStore s) -> asio::awaitable<std::optional<bool>> {
      co_return co_await s.get_report_cache_push_token_result(kReportAppKey, "dev1");
    }(store()));
  }
  // `reports` is the running total for the whole test, not per engine, because the log outlives
  // each build(). The placeholder text makes a missing record fail the comparison instead of
  // indexing past the end.
  std::string final_status(std::size_t reports) {
    const auto r = wait_tagged("P-post_push_token_info-R", reports);
    if (r.size() < reports) return "<no final record>";
    return r[reports - 1].content;
  }
  static std::string status(std::string_view name) {
    return R"({"post_status":")" + std::string(name) + "\"}";
  }
};

TEST_F(PushTokenReportTest, ReportsASignedEncryptedListOnceUntilItChanges) {
  // Without navigation data, setting a list only stores it and starts no report.
  set_navi_data();
  clock->set(1'700'000'000'123);
  ASSERT_EQ(set({{"fcm", "t1"}}), true);
  EXPECT_EQ(final_status(1), status("Success"));
  auto calls = stats.report_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/setandroidpushtoken.json");
  EXPECT_EQ(calls[0].document, kDocument);
  EXPECT_EQ(calls[0].header("Timestamp"), "1700000000123");
  EXPECT_EQ(calls[0].header("App-Key"), kReportAppKey);
  EXPECT_EQ(calls[0].header("Signature")->size(), 40u);
  EXPECT_EQ(calls[0].cipher_length % 16, 0u);
  EXPECT_EQ(stored_list(), R"([{"type":"fcm","token":"t1"}])");
  EXPECT_EQ(stored_flag(), true);

  const auto t = tagged("P-post_push_token_info-T");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].content, R"({"post_url":")" + stats.base_url() +
                              R"(","push_token_info":"[{\"type\":\"fcm\",\"token\":\"len=2,)"
                              R"(sha256:628b49d9\"}]"})");
  // The start and final records of one report share a trace id, while the record of the single
  // request carries 0.
  EXPECT_EQ(tagged("P-post_push_token_info-R").at(0).trace_id, t[0].trace_id);
  const auto s = tagged("P-retry_request_report_push_token_info-S");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].content, R"({"code":200,"msg":"{\"code\":200}"})");
  EXPECT_EQ(s[0].trace_id, 0);

  // The same list again: nothing to report; nor at a connection attempt.
  EXPECT_EQ(set({{"fcm", "t1"}}), false);
  EXPECT_FALSE(check());
  EXPECT_EQ(stats.report_calls().size(), 1u);

  // A different list is stored and reported.
  keep_secret("t2-token");
  ASSERT_EQ(set({{"fcm", "t2-token"}, {"hms", "t1"}}), true);
  // Read without waiting for the report: the list is already stored when the call returns.
  EXPECT_EQ(stored_list(), R"([{"type":"fcm","token":"t2-token"},{"type":"hms","token":"t1"}])");
  EXPECT_EQ(final_status(2), status("Success"));
  calls = stats.report_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].member("tokenList"),
            R"([{"type":"fcm","token":"t2-token"},{"type":"hms","token":"t1"}])");
  EXPECT_EQ(stored_flag(), true);
}

TEST_F(PushTokenReportTest, ListSetBeforeNavigationDataWaitsForTheConnectionAttempt) {
  // An empty list counts as a list: it is stored as "[]", has no result yet and is reported at the
  // connection attempt below.
  ASSERT_EQ(set({}), false);
  EXPECT_EQ(stored_list(), "[]");
  EXPECT_EQ(stored_flag(), std::nullopt);
  EXPECT_TRUE(stats.report_calls().empty());

  ASSERT_TRUE(check());
  EXPECT_EQ(final_status(1), status("Success"));
  const auto calls = stats.report_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member("tokenList"), "[]");
  EXPECT_EQ(stored_flag(), true);
  EXPECT_FALSE(check());
}

TEST_F(PushTokenReportTest, FailedReportStoresFalseAndIsRetriedAtTheNextAttempt) {
  // The code must be the number 200; the same digits as a string count as a failure.
  const auto code_text = NaviReply::with(200, R"({"code":"200"})");
  const auto not_json = NaviReply::with(200, "no json");
  struct Case {
    const char* what;
    std::vector<NaviReply> answers;
    const char* error;
  };
  // The last case shows that the final error is not simply the last attempt's: the second
  // attempt's parse failure is kept although the third ends with status 500.
  const std::vector<Case> cases = {
      {"status 500",
       {NaviReply::with(500), NaviReply::with(500), NaviReply::with(500)},
       "HttpReqFailed"},
      {"code as a string", {code_text, code_text, code_text}, "HttpReqFailed"},
      {"500, no JSON, 500",
       {NaviReply::with(500), not_json, NaviReply::with(500)},
       "JsonParserFailed"},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    // A new engine gets a new store folder, so the same list is new again in every case.
    // Navigation data belongs to the engine and must be set again.
    build({});
    set_navi_data();
    stats.answer_reports_next(c.answers);
    // The server is shared by all cases, so only the increase in its calls belongs to this one.
    const std::size_t before = stats.report_calls().size();
    ASSERT_EQ(set({{"fcm", "t1"}}), true) << c.what;
    EXPECT_EQ(final_status(++reports), status(c.error)) << c.what;
    EXPECT_EQ(stats.report_calls().size() - before, 3u) << c.what;
    EXPECT_EQ(stored_flag(), false) << c.what;
  }
  const auto dev = dev_texts();
  for (const char* text : {"report push token failed, status: 500",
                           "report push token failed, msg: {\"code\":\"200\"}",
                           "report push token failed, retrying... (attempt 2/3)",
                           "report push token failed, retrying... (attempt 3/3)",
                           "report push token failed after 3 attempts"}) {
    EXPECT_NE(std::find(dev.begin(), dev.end(), text), dev.end()) << text;
  }
  // The next connection attempt reports the list again.
  ASSERT_TRUE(check());
  EXPECT_EQ(final_status(++reports), status("Success"));
  EXPECT_EQ(stored_flag(), true);
}

TEST_F(PushTokenReportTest, NoAnswerTimesOutEachAttempt) {
  build({.http_report = 300ms});
  stats.answer_reports_all(NaviReply::silent());
  const auto got = report(R"([{"type":"fcm","token":"t1"}])");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::HttpReqTimeout);
  EXPECT_EQ(stats.report_calls().size(), 3u);
}

TEST_F(PushTokenReportTest, NoStatisticsServerFailsEveryAttemptBeforeSending) {
  build({.statistic_server = ""});
  // Drains the texts written so far, so that the loop at the end sees only those of this report.
  dev_texts();
  const auto got = report(R"([{"type":"fcm","token":"t1"}])");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::HttpReqFailed);
  EXPECT_EQ(contents("P-post_push_token_info-R").back(), status("HttpReqFailed"));
  // "https:///setandroidpushtoken.json" would go to a host of that name.
  for (const auto& text : dev_texts()) EXPECT_FALSE(text.starts_with("http request")) << text;
}

TEST_F(PushTokenReportTest, AppKeyThatCannotMakeAKeyFailsEveryAttemptBeforeSending) {
  // The first key is too short for report_key(); the second is long enough, but signature()
  // refuses it because it is not UTF-8.
  for (const char* app_key : {"abcdefg", "abcdefgh\xFF"}) {
    build({.app_key = app_key});
    const auto got = report("[]");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::JsonParserFailed);
    EXPECT_EQ(contents("P-post_push_token_info-R").back(), status("JsonParserFailed"));
  }
  EXPECT_TRUE(stats.report_calls().empty());
  const auto dev = dev_texts();
  EXPECT_EQ(std::count(dev.begin(), dev.end(), "report push token failed after 3 attempts"), 2);
}

TEST_F(PushTokenReportTest, ResultFlagIsWrittenOnlyForTheListStillStored) {
  auto s = store();
  // Writes the flag only if `list` equals the stored list, and returns whether it did.
  const auto cas = [&](std::string list, bool ok) {
    return run_value(rt, s.set_report_cache_push_token_result_if_current(kReportAppKey, "dev1",
                                                                         std::move(list), ok));
  };
  EXPECT_EQ(cas("[]", true), false) << "no list stored";
  ASSERT_EQ(set({}), false);
  EXPECT_EQ(cas("[]", true), true);
  EXPECT_EQ(stored_flag(), true);
  // Storing a different list clears the flag, so the earlier true does not count for the new list.
  ASSERT_EQ(set({{"fcm", "t1"}}), false);
  EXPECT_EQ(cas("[]", true), false);
  EXPECT_EQ(stored_flag(), std::nullopt);

  // An older list's report that succeeds after a newer list's report failed.
  set_navi_data();
  // Answers are handed out in order of arrival. The old list's report takes the delayed success,
  // and the new list's three attempts take the failures.
  stats.answer_reports_next({NaviReply::with(200, R"({"code":200})").after(1500ms),
                             NaviReply::with(500), NaviReply::with(500), NaviReply::with(500)});
  ASSERT_EQ(set({{"fcm", "old-t1"}}), true);
  // The second list may be set only once the first request has arrived, or the new report could
  // take the delayed answer.
  ASSERT_TRUE(stats.wait_report_calls(1, 30s));
  ASSERT_EQ(set({{"fcm", "new-t1"}}), true);
  keep_secret("old-t1");
  keep_secret("new-t1");
  const auto r = wait_tagged("P-post_push_token_info-R", 2);
  ASSERT_EQ(r.size(), 2u);
  // Either report may end first, so the two results are compared sorted.
  std::vector<std::string> ends{r[0].content, r[1].content};
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{status("HttpReqFailed"), status("Success")}));
  EXPECT_EQ(stored_list(), R"([{"type":"fcm","token":"new-t1"}])");
  EXPECT_EQ(stored_flag(), false) << "the newer list is still to be reported";
}

}  // namespace
}  // namespace vlim::testing
