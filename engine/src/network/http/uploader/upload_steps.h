#pragma once
// The steps every store back-end is made of: the two messaging-server
// queries, answered through a one-shot channel, and the single-request
// uploads of a whole file. Back-ends build their requests and hand them to
// these; the coroutines live here alone.
//
// `target` names the back-end's module in developer records; it must outlive
// the step (the back-ends pass their constants).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/unique_fd.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_client.h"
#include "engine/src/network/http/uploader/upload_bodies.h"
#include "engine/src/network/http/uploader/upload_query_sender.h"
#include "engine/src/network/http/uploader/upload_trait.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

// "Dropped unanswered" below happens only with the scripted stand-in of the
// tests: the engine's sender always answers.

// The token answer. A query dropped unanswered, or an answer whose time is not
// above 0, gives RequestUploadTokenError after the record "Error:
// RequestUploadTokenError, <stack>"; the query's own error is passed on. An
// answer arriving after the caller stopped waiting writes "oneshot channel
// closed before send" and is dropped.
asio::awaitable<Result<UploadTokenResult>> ask_upload_token(
    std::shared_ptr<UploadQuerySender> queries, UploadTokenQuery query, std::string_view target);

// The token answer as it came: a query dropped unanswered gives
// RequestUploadTokenError after its record, the query's own error is passed
// on, and the answer's time is not looked at (the private cloud's download
// authorisation is such an answer).
asio::awaitable<Result<UploadTokenResult>> ask_upload_token_answer(
    std::shared_ptr<UploadQuerySender> queries, UploadTokenQuery query, std::string_view target);

// A back-end's token step: the answer as above, then `take` keeps what the
// back-end needs (and may refuse it).
asio::awaitable<Result<void>> token_step(std::shared_ptr<UploadQuerySender> queries,
                                         UploadTokenQuery query, std::string_view target,
                                         UniqueFunction<Result<void>(UploadTokenResult&&)> take);

// The download URL as the server gave it (maybe empty); a query dropped
// unanswered gives GetUploadTokenError without a record.
asio::awaitable<Result<std::string>> ask_download_url(std::shared_ptr<UploadQuerySender> queries,
                                                      DownloadUrlQuery query,
                                                      std::string_view target);

// Sends the form (built around the file's body) by POST; a form that could
// not be built is its error.
asio::awaitable<Result<HttpAnswer>> send_form(HttpClient client, std::string url,
                                              Result<MultipartForm> form);

// A form back-end's upload: the whole-file body as the last part of its form.
template <class Backend>
asio::awaitable<Result<HttpAnswer>> upload_form(const Backend& backend, ProgressFn progress,
                                                HttpClient client, const UploadOption& option,
                                                common::UniqueFd file) {
  auto body = get_upload_body_with_progress(std::move(progress), std::move(file));
  Result<MultipartForm> form = std::unexpected(EngineError::UploadMediaFailed);
  if (body) {
    form = backend.get_form_with_part(std::move(*body), option);
  } else {
    form = std::unexpected(body.error());
  }
  return send_form(std::move(client), backend.url, std::move(form));
}

// Sends the body by PUT with `headers`; a body that could not be built is its
// error.
asio::awaitable<Result<HttpAnswer>> send_put(HttpClient client, std::string url, HeaderMap headers,
                                             Result<UploadBody> body);

// The token query of a single upload: the option's media type, object key and
// size, no method, query or URL.
[[nodiscard]] UploadTokenQuery single_upload_token_query(const UploadOption& option,
                                                         std::string ext = {});

// The download-URL query of a stored object: the object key as mime key and
// file name.
[[nodiscard]] DownloadUrlQuery download_url_query(const UploadOption& option,
                                                  std::uint8_t store_kind, std::string ext = {});

// Fails the token step of `target` with RequestUploadTokenError, with its record.
[[nodiscard]] Result<void> refuse_token(std::string_view target);

}  // namespace vlim
