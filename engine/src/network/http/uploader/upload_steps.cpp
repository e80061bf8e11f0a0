/*
 * Runs the server queries and single-request uploads that store back-ends share. A query goes out
 * with a callback that owns the sending end of a one-shot channel, while the coroutine waits on
 * the receiving end; this turns a callback from another thread into a co_await. The token
 * functions are layered: the raw answer, then the check of its time, then the back-end's own
 * `take`. The send steps pass on an error from building the form or body before any request is
 * made.
 */
#include "engine/src/network/http/uploader/upload_steps.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/dev_log.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

namespace {

// The query's callback: owns the sending side; an answer that finds the
// waiting side gone is dropped with a record.
template <class T>
OnceCallback<Result<T>> answer_into(OneShotSender<Result<T>> tx, std::string_view target) {
  // The callback may outlive the coroutine that asked, and it holds only a view of `target`, so
  // the text behind that view must live at least as long as the callback.
  return [tx = std::move(tx), target](Result<T> answer) mutable {
    if (!tx.send(std::move(answer))) {
      common::dev_log::error(target, "oneshot channel closed before send");
    }
  };
}

// The answer, or none when the query was dropped unanswered.
template <class T>
asio::awaitable<std::optional<Result<T>>> await_answer(OneShotReceiver<Result<T>> rx) {
  auto got = co_await rx.async_receive();
  if (got) co_return std::move(*got);
  // Cancellation leaves as an exception, so that callers do not mistake it for a dropped query and
  // answer with a token error.
  if (got.error() == WaitError::Cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

}  // namespace

// Callers with another result type take only .error() from this and wrap it again; the record is
// written either way.
Result<void> refuse_token(std::string_view target) {
  return std::unexpected(record_error(target, EngineError::RequestUploadTokenError));
}

// Parameters are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<Result<UploadTokenResult>> ask_upload_token_answer(
    std::shared_ptr<UploadQuerySender> queries, UploadTokenQuery query, std::string_view target) {
  auto [tx, rx] = make_one_shot<Result<UploadTokenResult>>();
  auto done = answer_into(std::move(tx), target);
  queries->send_upload_token(std::move(query), std::move(done));
  // Awaitables are built before their co_await: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  auto waiting = await_answer(std::move(rx));
  auto answer = co_await std::move(waiting);
  if (!answer) co_return std::unexpected(refuse_token(target).error());
  co_return std::move(*answer);
}

asio::awaitable<Result<UploadTokenResult>> ask_upload_token(
    std::shared_ptr<UploadQuerySender> queries, UploadTokenQuery query, std::string_view target) {
  auto asking = ask_upload_token_answer(std::move(queries), std::move(query), target);
  auto answer = co_await std::move(asking);
  // Only a successful answer has its time checked; a failed query keeps its own error. A time of
  // 0, which is also what an absent field reads as, is refused.
  if (answer && answer->time <= 0) co_return std::unexpected(refuse_token(target).error());
  co_return answer;
}

// `take` runs at most once and only with a usable token; its own result becomes the result of the
// step.
asio::awaitable<Result<void>> token_step(std::shared_ptr<UploadQuerySender> queries,
                                         UploadTokenQuery query, std::string_view target,
                                         UniqueFunction<Result<void>(UploadTokenResult&&)> take) {
  auto asking = ask_upload_token(std::move(queries), std::move(query), target);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  co_return take(std::move(*token));
}

// Uses the same channel pattern as the token query, but an empty URL still counts as success, so
// the caller has to check for it.
asio::awaitable<Result<std::string>> ask_download_url(std::shared_ptr<UploadQuerySender> queries,
                                                      DownloadUrlQuery query,
                                                      std::string_view target) {
  auto [tx, rx] = make_one_shot<Result<std::string>>();
  auto done = answer_into(std::move(tx), target);
  queries->send_download_url(std::move(query), std::move(done));
  auto waiting = await_answer(std::move(rx));
  auto answer = co_await std::move(waiting);
  if (!answer) co_return std::unexpected(EngineError::GetUploadTokenError);
  co_return std::move(*answer);
}

asio::awaitable<Result<HttpAnswer>> send_form(HttpClient client, std::string url,
                                              Result<MultipartForm> form) {
  if (!form) co_return std::unexpected(form.error());
  auto request = client.upload_file_with_multipart("POST", std::move(url), {}, std::move(*form));
  auto sent = co_await std::move(request);
  // Client errors become engine errors here. The answer itself is handed back without a look at
  // its HTTP status, which is left to the caller.
  if (!sent) co_return std::unexpected(EngineError::from(sent.error()));
  co_return std::move(*sent);
}

asio::awaitable<Result<HttpAnswer>> send_put(HttpClient client, std::string url, HeaderMap headers,
                                             Result<UploadBody> body) {
  // Checked before the dereference below: a body that failed to build ends the step with nothing
  // sent.
  if (!body) co_return std::unexpected(body.error());
  auto request =
      client.upload_file_with_body("PUT", std::move(url), std::move(headers), std::move(*body));
  auto sent = co_await std::move(request);
  if (!sent) co_return std::unexpected(EngineError::from(sent.error()));
  co_return std::move(*sent);
}

UploadTokenQuery single_upload_token_query(const UploadOption& option, std::string ext) {
  UploadTokenQuery query;
  query.file_type = option.media_type.value;
  query.file_name = option.file_name;
  query.ext = std::move(ext);
  query.size = static_cast<std::int64_t>(option.file_size);
  return query;
}

DownloadUrlQuery download_url_query(const UploadOption& option, std::uint8_t store_kind,
                                    std::string ext) {
  // Filled by position, so this depends on the field order of DownloadUrlQuery: the first
  // file_name lands in mime_key, the second in file_name.
  return {option.media_type.value, option.file_name, option.file_name, std::move(ext), store_kind};
}

}  // namespace vlim
