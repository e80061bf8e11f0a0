#pragma once
// A scripted stand-in for the messaging server's upload queries. Each query
// is recorded, then answered at once with a token result, a URL or an
// EngineError, dropped (its callback released uncalled, as the request layer
// does without a connection), or held until the test answers it later (after
// the waiting side may have gone). Safe to call from several threads.

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/network/http/uploader/upload_query_sender.h"

namespace vlim::test {

template <class T>
struct QueryAction {
  enum class Kind : std::uint8_t { Answer, Drop, Hold };
  Kind kind = Kind::Answer;
  Result<T> result;

  static QueryAction answer(Result<T> r) { return {Kind::Answer, std::move(r)}; }
  static QueryAction drop() { return {Kind::Drop, std::unexpected(EngineError::Success)}; }
  static QueryAction hold() { return {Kind::Hold, std::unexpected(EngineError::Success)}; }
};

using TokenAction = QueryAction<UploadTokenResult>;
using UrlAction = QueryAction<std::string>;

// Signing values in the form s3rver checks (it does not check the signature
// itself): an AWS4 Authorization header, an unsigned payload, and now as the
// request date.
inline UploadTokenResult s3rver_token(std::string bucket) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char day[9];
  char stamp[17];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  UploadTokenResult r;
  r.time = 1;
  r.token = "ak:sig:policy";
  r.minio_authorization = std::string("AWS4-HMAC-SHA256 Credential=S3RVER/") + day +
                          "/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                          "x-amz-date, Signature=" +
                          std::string(64, 'a');
  r.minio_content_sha256 = "UNSIGNED-PAYLOAD";
  r.minio_date = stamp;
  r.minio_bucket_name = std::move(bucket);
  return r;
}

class ScriptedUploadQueries final : public UploadQuerySender {
 public:
  using TokenScript = std::function<TokenAction(const UploadTokenQuery&)>;
  using UrlScript = std::function<UrlAction(const DownloadUrlQuery&)>;

  // Defaults: s3rver_token("bucket") and the URL "https://cdn.example/<key>".
  ScriptedUploadQueries() {
    on_token([](const UploadTokenQuery&) { return TokenAction::answer(s3rver_token("bucket")); });
    on_url([](const DownloadUrlQuery& q) {
      return UrlAction::answer("https://cdn.example/" + q.file_name);
    });
  }

  void on_token(TokenScript script) {
    std::lock_guard lock(mu_);
    token_script_ = std::move(script);
  }
  void on_url(UrlScript script) {
    std::lock_guard lock(mu_);
    url_script_ = std::move(script);
  }

  void send_upload_token(UploadTokenQuery query, TokenDone done) override {
    dispatch(std::move(query), std::move(done), token_script_, token_queries_, held_tokens_);
  }
  void send_download_url(DownloadUrlQuery query, UrlDone done) override {
    dispatch(std::move(query), std::move(done), url_script_, url_queries_, held_urls_);
  }

  // Answers the oldest held query; false when none is held.
  bool answer_held_token(Result<UploadTokenResult> r) {
    auto done = take_held(held_tokens_);
    if (!done) return false;
    (*done)(std::move(r));
    return true;
  }
  bool answer_held_url(Result<std::string> r) {
    auto done = take_held(held_urls_);
    if (!done) return false;
    (*done)(std::move(r));
    return true;
  }
  [[nodiscard]] std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_tokens_.size() + held_urls_.size();
  }

  [[nodiscard]] std::vector<UploadTokenQuery> token_queries() const {
    std::lock_guard lock(mu_);
    return token_queries_;
  }
  [[nodiscard]] std::vector<DownloadUrlQuery> url_queries() const {
    std::lock_guard lock(mu_);
    return url_queries_;
  }

 private:
  template <class Query, class Done, class Script>
  void dispatch(Query query, Done done, const Script& script, std::vector<Query>& seen,
                std::deque<Done>& held) {
    decltype(script(query)) action;
    {
      std::lock_guard lock(mu_);
      seen.push_back(query);
      action = script(query);
      if (action.kind == decltype(action)::Kind::Hold) held.push_back(std::move(done));
    }
    if (action.kind == decltype(action)::Kind::Answer) done(std::move(action.result));
  }

  template <class Done>
  std::optional<Done> take_held(std::deque<Done>& held) {
    std::lock_guard lock(mu_);
    if (held.empty()) return std::nullopt;
    Done done = std::move(held.front());
    held.pop_front();
    return done;
  }

  mutable std::mutex mu_;
  TokenScript token_script_;
  UrlScript url_script_;
  std::vector<UploadTokenQuery> token_queries_;
  std::vector<DownloadUrlQuery> url_queries_;
  std::deque<TokenDone> held_tokens_;
  std::deque<UrlDone> held_urls_;
};

}  // namespace vlim::test
