// The private cloud's authorisation of a download, redirects, and a record
// that cannot be written.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/download/download_fixture.h"

namespace vlim {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequestRecord;
using test::TokenAction;
using testing::DownloadTest;
using testing::ProgressLog;
using testing::read_file;
using testing::record_texts;
using Mode = HttpReply::Mode;

// The time is the same in all answers. The tests vary the token and the text that DownloadAuthInfo
// parses.
UploadTokenResult answer(std::string token, std::string auth_info) {
  UploadTokenResult r;
  r.time = 1;
  r.token = std::move(token);
  r.download_auth_info = std::move(auth_info);
  return r;
}

TEST(DownloadAuthInfo, ReadsUrlAndTypeStrictlyAndKeepsTheToken) {
  struct Case {
    std::string text;
    std::string url;
    int type;
  };
  // Missing keys take their defaults and an unknown key is ignored. Any fault drops both fields
  // together, even when one of them was readable: a type outside 0 to 255 or not an integer, a url
  // that isn't a string, a key given twice (even an unknown one), or text that isn't a JSON
  // object.
  const std::vector<Case> cases = {
      {R"({"url":"https://cdn/x","type":1})", "https://cdn/x", 1},
      {R"({"type":1,"url":"https://cdn/x","extra":[1]})", "https://cdn/x", 1},
      {R"({"type":255})", "", 255},
      {R"({"url":"u"})", "u", 0},
      {"", "", 0},
      {"null", "", 0},
      {"1", "", 0},
      {R"("text")", "", 0},
      {"true", "", 0},
      {"[]", "", 0},
      {R"({"url":"u","type":256})", "", 0},
      {R"({"url":"u","type":-1})", "", 0},
      {R"({"url":"u","type":"1"})", "", 0},
      {R"({"url":"u","type":1.0})", "", 0},
      {R"({"url":7,"type":1})", "", 0},
      {R"({"url":null,"type":1})", "", 0},
      {R"({"url":"u","type":1,"url":"v"})", "", 0},
      {R"({"url":"u","type":1,"x":1,"x":2})", "", 0},
      {R"({"url":"u")", "", 0},
  };
  for (const auto& c : cases) {
    const auto info = DownloadAuthInfo::from(answer("tok", c.text));
    // The token is expected in all cases, since it comes from its own field and doesn't depend on
    // whether the text parses.
    EXPECT_EQ(info, (DownloadAuthInfo{"tok", c.url, static_cast<std::uint8_t>(c.type)})) << c.text;
  }
}

TEST(DownloadAuthInfo, OnlyAPrivateCloudQuerySaysWhereItRuns) {
  EngineConfig config;
  config.network_env = "e1";
  // The environment is set for all three cases, yet cloud type 0 must leave ext empty. Types 1 and
  // 2 both send it.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, ""}, {1, R"({"env":"e1"})"}, {2, R"({"env":"e1"})"}};
  for (const auto& [cloud_type, ext] : cases) {
    config.cloud_type = cloud_type;
    EXPECT_EQ(download_auth_query(config, "http://h/f"),
              (UploadTokenQuery{1, "", "", "", "http://h/f", ext, -1}))
        << int{cloud_type};
  }
}

TEST_F(DownloadTest, PrivateCloudAppliesATokenOrAReplacementUrlNeverBoth) {
  config->cloud_type = 1;
  config->network_env = "e1";
  // The 3000-byte file lies above this threshold, so the download is split and the address and
  // header rules get checked on the part requests as well.
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(3000);
  serve_file(file);
  // Both paths serve the same bytes. The content therefore can't show which address was used, and
  // the test looks at the target of the requests instead.
  const std::string other = server.url("/other");
  struct Case {
    const char* name;
    UploadTokenResult answer;
    std::string fetched;  // path of every request
    std::optional<std::string> authorization;
  };
  // A token goes into the authorization header and keeps the original address, even when a url
  // comes with it. The url is used when there is no token and the type is exactly 1. In the
  // remaining cases the original address is fetched without a header.
  const std::vector<Case> cases = {
      {"token and url", answer("secret-token", R"({"type":1,"url":")" + other + R"("})"), "/f",
       "secret-token"},
      {"url of type 1", answer("", R"({"type":1,"url":")" + other + R"("})"), "/other", {}},
      {"type 0", answer("", R"({"type":0,"url":")" + other + R"("})"), "/f", {}},
      {"type 2", answer("", R"({"type":2,"url":")" + other + R"("})"), "/f", {}},
      {"nothing", answer("", ""), "/f", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    queries->on_token([&](const UploadTokenQuery&) { return TokenAction::answer(c.answer); });
    const auto before = server.requests().size();
    // A new id and path for each case keep one download from finding the files of the one before.
    const std::string id = "u" + std::to_string(n++);
    // Empties the dev log so that the search for the credential covers this download alone.
    dev_log.take();
    records.settle();
    ASSERT_TRUE(download(server.url("/f"), temp_path(id), id)) << c.name;
    EXPECT_TRUE(read_file(temp_path(id)) == file) << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - before, 5u) << c.name << ": the first answer and four parts";
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, c.fetched) << c.name;
      EXPECT_EQ(requests[i].header("authorization"), c.authorization) << c.name;
    }
    // The query names the address the caller asked for, also in the case where the answer then
    // replaces it.
    const auto query = queries->token_queries().back();
    EXPECT_EQ(query, (UploadTokenQuery{1, "", "", "", server.url("/f"), R"({"env":"e1"})", -1}));
    // The credential reaches no record.
    for (const auto& text : record_texts(dev_log)) {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    bool told = false;
    for (const auto& r : records.settle()) {
      EXPECT_EQ(r.content.find("secret"), std::string::npos) << r.content;
      // Success has to be recorded in every case, including the one whose answer carries neither a
      // token nor a url.
      told = told || r.content == R"({"description":"private cloud auth success"})";
    }
    EXPECT_TRUE(told) << c.name;
  }
}

TEST_F(DownloadTest, PrivateCloudFailuresEndTheDownloadBeforeAnyRequest) {
  serve_file("abc");
  struct Case {
    const char* name;
    std::uint8_t cloud_type;
    TokenAction action;
    Result<void> expected;
    std::vector<std::string> records;  // beginnings
    std::size_t queries;
  };
  // An error answer reaches the caller unchanged and leaves no dev record. A dropped query has no
  // error of its own, so it becomes RequestUploadTokenError with one record. The public cloud
  // never asks, so the same drop can't hurt it and the download succeeds.
  const std::vector<Case> cases = {
      {"query error",
       2,
       TokenAction::answer(std::unexpected(EngineError::SocketRecvTimeout)),
       std::unexpected(EngineError::SocketRecvTimeout),
       {},
       1},
      {"query dropped",
       1,
       TokenAction::drop(),
       std::unexpected(EngineError::RequestUploadTokenError),
       {"Error: RequestUploadTokenError, "},
       1},
      {"public cloud", 0, TokenAction::drop(), {}, {}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    config->cloud_type = c.cloud_type;
    queries->on_token([&](const UploadTokenQuery&) { return c.action; });
    const auto queries_before = queries->token_queries().size();
    const auto requests_before = server.requests().size();
    dev_log.take();
    const std::string id = "u" + std::to_string(n++);
    EXPECT_EQ(download(server.url("/f"), temp_path(id), id), c.expected) << c.name;
    EXPECT_EQ(queries->token_queries().size() - queries_before, c.queries) << c.name;
    const auto texts = record_texts(dev_log);
    // The sizes must match before the loop below indexes both lists with one counter.
    ASSERT_EQ(texts.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(texts[i].starts_with(c.records[i])) << c.name << ": " << texts[i];
    }
    // The public cloud case is left out because its download succeeds and does reach the server.
    if (!c.expected) {
      EXPECT_EQ(server.requests().size(), requests_before) << c.name;
    }
  }
  // Any other cloud type says where it runs, also with no environment set.
  config->cloud_type = 2;
  config->network_env = "";
  queries->on_token([](const UploadTokenQuery&) { return TokenAction::answer(answer("", "")); });
  ASSERT_TRUE(download(server.url("/f"), temp_path("env"), "env"));
  EXPECT_EQ(queries->token_queries().back().ext, R"({"env":""})");
}

TEST_F(DownloadTest, AnAnswerAfterTheDownloadStoppedIsOnlyRecorded) {
  config->cloud_type = 1;
  serve_file("abc");
  // Holding the query keeps the download waiting for its authorisation, so the pause arrives
  // before any answer.
  queries->on_token([](const UploadTokenQuery&) { return TokenAction::hold(); });
  ProgressLog progress;
  auto run = start_pausable(server.url("/f"), temp_path("u"), "u", progress);
  // Polls for at least a second in total and stops as soon as the query is held. The assertion
  // after it catches a wait that ran out.
  for (int i = 0; i < 1000 && queries->held() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queries->held(), 1u);
  dev_log.take();
  ASSERT_TRUE(run.pause.send(1));
  // An empty result marks a run that was stopped, as opposed to one that succeeded or failed.
  EXPECT_EQ(run.done.get(), std::nullopt);
  ASSERT_TRUE(queries->answer_held_token(answer("secret", "")));
  // The late answer finds nobody waiting. Comparing the whole list proves that this is the sole
  // record and that the token isn't in it.
  EXPECT_EQ(record_texts(dev_log), std::vector<std::string>{"oneshot channel closed before send"});
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloadTest, ARedirectToAnotherHostLosesTheAuthorization) {
  config->cloud_type = 1;
  config->user_config.download_split_threshold = 1000;
  queries->on_token(
      [](const UploadTokenQuery&) { return TokenAction::answer(answer("secret-token", "")); });
  const std::string file = test::generated_file(2000);
  // The same server under another host name. For the client this is a different host, which is
  // what must make it drop the header.
  const std::string moved = server.url("/moved", "localhost");
  server.handle([&](const HttpRequestRecord& r) {
    // Only the original path redirects. Anything else gets the file, so the redirect can't loop.
    if (r.target == "/f") return HttpReply::redirect(302, moved);
    return test::range_reply(file, r);
  });
  ASSERT_TRUE(download(server.url("/f"), temp_path("u"), "u"));
  EXPECT_TRUE(read_file(temp_path("u")) == file);
  std::size_t redirected = 0;
  for (const auto& r : server.requests()) {
    // The token has to be on every request to the original host. That shows its absence after the
    // redirect comes from the change of host and not from a lost token.
    if (r.target == "/f") {
      EXPECT_EQ(r.header("authorization"), "secret-token");
    } else {
      ++redirected;
      EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target;
    }
  }
  EXPECT_EQ(redirected, 5u) << "the first answer and four parts";
}

TEST_F(DownloadTest, TheRunGoesOnWhenItsRecordCannotBeWritten) {
  config->user_config.download_split_threshold = 1000;
  const std::string file = test::generated_file(400'000);
  std::atomic<bool> once{true};
  serve_file(file, [&](const HttpRequestRecord& r, HttpReply&) {
    // Parts can be requested in parallel. The exchange returns true a single time, so one request
    // swaps the record and the others pass through.
    if (r.header("Range") && once.exchange(false)) {
      // The file has to go first, because a directory can't be created over it. With a directory
      // at that path, later attempts to write the record there fail while the download is running.
      std::filesystem::remove(record_path("u"));
      std::filesystem::create_directory(record_path("u"));
    }
  });
  ProgressLog progress;
  ASSERT_TRUE(download(server.url("/f"), temp_path("u"), "u", &progress));
  EXPECT_TRUE(read_file(temp_path("u")) == file);
  const auto values = progress.values();
  // Progress must still run from 0 to 100 with steps in between, so the failing record neither
  // ends the run nor silences its reports.
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), 100);
  EXPECT_GT(values.size(), 4u);
}

}  // namespace
}  // namespace vlim
