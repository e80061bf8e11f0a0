/*
 * Runs upload coroutines on a runtime for the tests and hands their outcomes back through futures.
 * Every step goes through `start`, which spawns it on its own strand and settles a promise;
 * `run_step` then blocks on the future, while `start_step` and `start_cancellable` return it, the
 * latter after racing the step against a one-shot cancel. `attempt` chains token, file and URL
 * steps for one store. `service_upload` wraps it for a single service, and `media_upload` repeats
 * it over a list of stores until one gives a URL.
 */
#include "tests/upload/backend_fixture.h"

#include <curl/curl.h>

#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/race.h"
#include "tests/upload/upload_test_util.h"

namespace vlim::testing {

namespace {

// Everything goes through one co_spawn of awaitable<void> and one race: the
// instantiations are what costs compile time.

template <class T>
asio::awaitable<void> settle(asio::awaitable<T> step, std::shared_ptr<std::promise<T>> out) {
  try {
    // A step's own failure is a `Result` value and arrives here too; only a thrown exception takes
    // the catch branch, to be rethrown by the future's `get()`. Without that branch the promise
    // would die unset and `get()` would report a broken promise instead.
    out->set_value(co_await std::move(step));
  } catch (...) {
    out->set_exception(std::current_exception());
  }
}

// The step's result is dropped: only whether it ended or was cancelled counts.
template <class T>
asio::awaitable<bool> discard(asio::awaitable<T> step) {
  (void)co_await std::move(step);
  co_return true;
}

asio::awaitable<bool> cancellable(asio::awaitable<bool> step, OneShotReceiver<int> cancel) {
  auto raced = co_await race(std::move(step), cancel.async_receive(asio::deferred));
  // True needs both: the cancel finished first (index 1) and the step left no value. `discard`
  // yields true for any step that returns, even with an error, so a step that completes despite
  // the cancel gives false, as does one that ends before it.
  co_return raced.first == 1 && !raced.a;
}

template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> step) {
  auto out = std::make_shared<std::promise<T>>();
  // Taken before the spawn, because `out` is moved into the coroutine, which from then on keeps
  // the promise alive.
  auto done = out->get_future();
  // On a strand: a race emits its cancel on the executor its sides run on,
  // and cancellation slots are not safe across threads.
  asio::co_spawn(asio::make_strand(rt.io()), settle(std::move(step), std::move(out)),
                 asio::detached);
  return done;
}

}  // namespace

// Blocks the calling thread until the step ends, so call it from outside the runtime's own
// threads.
Result<void> run_step(Runtime& rt, asio::awaitable<Result<void>> step) {
  return start(rt, std::move(step)).get();
}
Result<HttpAnswer> run_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step) {
  return start(rt, std::move(step)).get();
}
Result<std::string> run_step(Runtime& rt, asio::awaitable<Result<std::string>> step) {
  return start(rt, std::move(step)).get();
}

std::future<Result<HttpAnswer>> start_step(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step) {
  return start(rt, std::move(step));
}

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<void>> step,
                                    OneShotReceiver<int> cancel) {
  return start(rt, cancellable(discard(std::move(step)), std::move(cancel)));
}

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<HttpAnswer>> step,
                                    OneShotReceiver<int> cancel) {
  return start(rt, cancellable(discard(std::move(step)), std::move(cancel)));
}

// The object's bytes, fetched with a plain libcurl GET.
std::string fetch(const std::string& url) {
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // `curl_easy_setopt` needs. Returning fewer bytes than were handed over would make libcurl abort
  // the transfer.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
      });
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  // `status` stays 0 when no response came, so a refused connection gives "<GET failed: 0>" and a
  // missing object "<GET failed: 404>".
  if (rc != CURLE_OK || status != 200) return "<GET failed: " + std::to_string(status) + ">";
  return body;
}

std::future<bool> start_cancellable(Runtime& rt, asio::awaitable<Result<std::string>> step,
                                    OneShotReceiver<int> cancel) {
  return start(rt, cancellable(discard(std::move(step)), std::move(cancel)));
}

namespace {

// The three steps; `ended` runs as soon as the file step returns.
asio::awaitable<Result<std::string>> attempt(FileService& service, const UploadContext& ctx,
                                             const UploadOption& option, ProgressFn progress,
                                             Millis upload_timeout,
                                             UniqueFunction<void()> ended = {}) {
  auto token_step = service.get_info_before_http_request(ctx, option);
  if (auto got = co_await std::move(token_step); !got) co_return std::unexpected(got.error());
  // The file is opened only after the token step succeeded, so a cancel or failure during that
  // step leaves no descriptor open.
  auto sending =
      service.upload_file(std::move(progress), HttpClient::for_engine(*ctx.config, upload_timeout),
                          ctx, option, open_file(option.local_path));
  auto sent = co_await std::move(sending);
  // Runs before `sent` is checked, so a failed upload is marked as well; `media_upload` passes no
  // callback.
  if (ended) ended();
  if (!sent) co_return std::unexpected(sent.error());
  auto url_step = service.get_url_after_upload(ctx, option, sent->text);
  co_return co_await std::move(url_step);
}

}  // namespace

asio::awaitable<Result<std::string>> service_upload(FileService& service, const UploadContext& ctx,
                                                    const UploadOption& option,
                                                    ProgressLog progress, Millis upload_timeout) {
  // The captured copy shares its state with the caller's log, so the mark is visible there.
  // `service`, `ctx` and `option` are only referenced and must outlive the coroutine.
  auto steps = attempt(service, ctx, option, progress.callback(), upload_timeout,
                       [progress] { progress.mark_ended(); });
  co_return co_await std::move(steps);
}

asio::awaitable<Result<std::string>> media_upload(std::vector<OssInfo> stores, UploadContext ctx,
                                                  std::string local_path, std::string key,
                                                  ProgressLog progress, Timeouts timeouts,
                                                  std::shared_ptr<std::vector<std::string>> tried) {
  for (const auto& store : stores) {
    // The file's size is measured anew for each store, as the caller does.
    std::error_code size_error;
    const auto size = std::filesystem::file_size(local_path, size_error);
    // An unreadable size ends the whole upload without a line in `tried`, instead of moving on to
    // the next store.
    if (size_error) co_return std::unexpected(EngineError::InvalidArgumentMediaLocalPath);
    auto service = FileService::new_(store.vendor, size);
    if (!service) {
      tried->push_back(store.vendor + " skipped");
      continue;
    }
    const auto option =
        UploadOption::new_(local_path, MediaType{1}, MimeType{1}, store.host, key, size, 7);
    auto steps = attempt(*service, ctx, option, progress.callback(), timeouts.http_upload);
    auto url = co_await std::move(steps);
    if (!url) {
      tried->push_back(store.vendor + " failed: " + std::string(url.error().name()));
    } else if (url->empty()) {
      tried->push_back(store.vendor + " no url");
    } else {
      tried->push_back(store.vendor + " uploaded");
      co_return std::move(*url);
    }
  }
  // Also reached with an empty store list.
  co_return std::unexpected(EngineError::UploadMediaFailed);
}

}  // namespace vlim::testing
