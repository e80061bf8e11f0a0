#include "engine/src/network/http/uploader/engine_upload_queries.h"

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/network/http/download/download_utils.h"
#include "engine/src/network/http/uploader/upload_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim {

namespace {

// A query's callback that answers EngineDropped when it is released uncalled:
// the link releases a request unanswered only while the engine goes (its
// runtime ends with the request's task still waiting).
template <class T>
class AnswerOnce {
 public:
  explicit AnswerOnce(OnceCallback<Result<T>> done) : done_(std::move(done)) {}
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce() { done_(std::unexpected(EngineError::EngineDropped)); }

  void operator()(Result<T> answer) { done_(std::move(answer)); }

 private:
  // Moved-from or called: calling it again does nothing.
  OnceCallback<Result<T>> done_;
};

asio::awaitable<void> hand_over(std::shared_ptr<EngineContext> engine, VmspQuery query) {
  co_await engine->send_query(std::move(query));
}

// Builds the query with `build` (given the answer's callback) and hands it to
// the engine's link.
template <class T, class Build>
void send(const std::weak_ptr<EngineContext>& weak, OnceCallback<Result<T>> done, Build build) {
  AnswerOnce<T> answer(std::move(done));
  const auto engine = weak.lock();
  if (!engine) return;  // `answer` goes: EngineDropped
  const auto runtime = engine->runtime();
  if (!runtime) {
    // Not running: no link can be up.
    answer(std::unexpected(EngineError::ConnectionClosed));
    return;
  }
  spawn(*runtime, hand_over(engine, build(engine->request_builder, std::move(answer))),
        "upload query");
}

}  // namespace

void EngineUploadQueries::send_upload_token(UploadTokenQuery query, TokenDone done) {
  send<UploadTokenResult>(engine_, std::move(done),
                          [&](const RequestBuilder& builder, AnswerOnce<UploadTokenResult> a) {
                            return builder.build_get_upload_token(
                                query.file_type, query.file_name, query.http_method,
                                query.query_info, query.url, query.ext, query.size, std::move(a));
                          });
}

void EngineUploadQueries::send_download_url(DownloadUrlQuery query, UrlDone done) {
  send<std::string>(
      engine_, std::move(done), [&](const RequestBuilder& builder, AnswerOnce<std::string> a) {
        return builder.build_get_download_url(query.file_type, query.mime_key, query.file_name,
                                              query.ext, query.store_kind, std::move(a));
      });
}

UploadContext make_upload_context(const std::shared_ptr<EngineContext>& engine) {
  return UploadContext{std::shared_ptr<const EngineConfig>(engine, &engine->engine_config()),
                       engine->logger, std::make_shared<EngineUploadQueries>(engine),
                       engine->timeouts.http_upload_part};
}

DownloadContext make_download_context(const std::shared_ptr<EngineContext>& engine) {
  return DownloadContext{engine,
                         std::shared_ptr<const EngineConfig>(engine, &engine->engine_config()),
                         &engine->blocking(),
                         std::make_shared<EngineUploadQueries>(engine),
                         engine->timeouts.http_download,
                         engine->timeouts.http_download_stall};
}

}  // namespace vlim
