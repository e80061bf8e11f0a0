/*
 * Drives one S3-style multipart upload from the start POST to the completion. The id from the
 * start's answer goes into a read-only Upload that the part tasks share. Each task signs and sends
 * one chunk, stores its outcome in its own slot of a results vector and adds its bytes to a common
 * progress counter. Only when the join reports no failure are the slots turned into the part list
 * that the completion request sends.
 */
#include "engine/src/network/http/uploader/multipart_upload.h"

#include <fmt/format.h>

#include <memory>

#include "common/debug_string.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/network/http/uploader/upload_bodies.h"
#include "engine/src/network/http/uploader/upload_steps.h"
#include "engine/src/network/http/uploader/upload_utils.h"
#include "engine/src/platform/limited_join.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

// Longest piece of a store answer written into the upload record.
constexpr std::size_t kMaxRecordedAnswer = 4096;

// What every part of one upload shares, read-only but for the counter, which
// only the join's strand touches.
struct Upload {
  // Held by value, since the part coroutines reach these through the shared Upload and must not
  // depend on the starting caller's objects.
  UploadContext ctx;
  UploadOption option;
  std::string upload_id;
  // A view only: the text behind it has to outlive every part and the completion.
  std::string_view target;
  bool minio_records = false;
  std::string ext;
  // The pointer is const inside a const Upload, but the counter it points to is not, so parts can
  // still add to it.
  std::shared_ptr<ProgressCounter> counter;
};

// Takes `query_info` without the leading "?". Callers put the same text, with "?", on the URL, so
// that what the server signs and what is sent agree.
UploadTokenQuery signing_query(const Upload& up, std::string method, std::string query_info) {
  UploadTokenQuery query = single_upload_token_query(up.option, up.ext);
  query.http_method = std::move(method);
  query.query_info = std::move(query_info);
  return query;
}

// Token, signature, body and PUT run in that order, and the first failure is returned as the
// part's error. `up` is taken by value so that the coroutine keeps the upload alive across its
// suspensions.
asio::awaitable<Result<PartUploadResult>> send_part(std::shared_ptr<const Upload> up,
                                                    UploadChunkInfo chunk) {
  if (up->minio_records) {
    uploading_log(*up->ctx.logger, "minio chunk upload part info:" + chunk.debug(),
                  up->option.message_id);
  }
  // Chunk 3 of upload "ab" gives "partNumber=3&uploadId=ab"; the id goes in unescaped, which is
  // why upload_id_ok() has vetted it.
  std::string query_info = fmt::format("partNumber={}&uploadId={}", chunk.number, up->upload_id);
  // Awaitables are built before their co_await: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  auto asking =
      ask_upload_token(up->ctx.queries, signing_query(*up, "PUT", query_info), up->target);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  auto part = SplitPartRequest::new_(up->upload_id);
  if (auto taken = part.sign(std::move(*token), up->option, "?" + query_info, up->target); !taken) {
    co_return std::unexpected(taken.error());
  }
  // Each piece is added to the counter common to all parts, so the percentage covers the whole
  // file. The callback's second argument is ignored.
  auto body = get_upload_chunk_body_with_progress(
      up->option.local_path, chunk.start, chunk.size,
      [counter = up->counter](std::uint64_t piece, std::uint64_t) { counter->add(piece); });
  if (!body) co_return std::unexpected(body.error());
  // Parts use a client with their own timeout, while the start and the completion go through the
  // caller's client.
  const auto client = HttpClient::for_engine(*up->ctx.config, up->ctx.part_timeout);
  auto request =
      client.upload_part_file_with_body("PUT", part.url, part.get_header(), std::move(*body));
  auto sent = co_await std::move(request);
  if (!sent) co_return std::unexpected(EngineError::from(sent.error()));
  co_return PartUploadResult{std::move(sent->etag), chunk.number};
}

// Gives the join only success or failure; the ETag or the error stays in `results[index]`.
// Concurrent tasks do not collide, because each writes a different slot and the vector is never
// resized.
asio::awaitable<bool> part_task(std::shared_ptr<const Upload> up, UploadChunkInfo chunk,
                                std::shared_ptr<std::vector<Result<PartUploadResult>>> results,
                                std::size_t index) {
  auto sending = send_part(std::move(up), chunk);
  auto result = co_await std::move(sending);
  const bool ok = result.has_value();
  (*results)[index] = std::move(result);
  co_return ok;
}

// The upload id of the start's answer.
Result<std::string> upload_id_of(const HttpAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(EngineError::HttpReqFailed);
  }
  auto id = read_root_child(answer.text, "UploadId");
  if (!id || !upload_id_ok(*id)) return std::unexpected(EngineError::HttpReqFailed);
  return std::move(*id);
}

// Returns the answer's status with its text replaced by the Location value alone. `client` is a
// reference and must live until the awaitable has finished.
asio::awaitable<Result<HttpAnswer>> complete(std::shared_ptr<const Upload> up,
                                             std::vector<PartUploadResult> parts,
                                             const HttpClient& client) {
  const std::string query_info = "uploadId=" + up->upload_id;
  auto asking =
      ask_upload_token(up->ctx.queries, signing_query(*up, "POST", query_info), up->target);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  auto completion = SplitCompleteRequest::new_(up->upload_id, std::move(parts));
  if (auto taken = completion.sign(std::move(*token), up->option, "?" + query_info, up->target);
      !taken) {
    co_return std::unexpected(taken.error());
  }
  auto request = client.post(completion.url, completion.get_header(), completion.get_request_xml());
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(EngineError::from(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(EngineError::HttpReqFailed);
  }
  // S3 can report a failed completion inside a 200 answer, so the status alone proves nothing:
  // without a Location the upload counts as failed.
  auto location = read_root_child(answer->text, "Location");
  if (!location) co_return std::unexpected(EngineError::HttpReqFailed);
  co_return HttpAnswer{answer->status, std::move(*location)};
}

}  // namespace

SplitPartRequest SplitPartRequest::new_(std::string_view upload_id) {
  SplitPartRequest request;
  request.upload_id = upload_id;
  return request;
}

SplitCompleteRequest SplitCompleteRequest::new_(std::string_view upload_id,
                                                std::vector<PartUploadResult> parts) {
  SplitCompleteRequest request;
  request.upload_id = upload_id;
  request.parts = std::move(parts);
  return request;
}

bool upload_id_ok(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Characters such as "&", "#" or a space would change the query's meaning, so "a&b" is
    // refused. "%" passes, and an id that is already escaped goes on unchanged.
    if (!alnum && std::string_view("._~%=+/-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

asio::awaitable<Result<HttpAnswer>> multipart_upload(MultipartPlan plan, ProgressFn progress,
                                                     HttpClient client, UploadContext ctx,
                                                     UploadOption option) {
  if (plan.minio_records) uploading_log(*ctx.logger, "will minio chunk upload", option.message_id);
  auto start_request = client.post(plan.start_url, plan.start_headers, "");
  auto started = co_await std::move(start_request);
  if (!started) co_return std::unexpected(EngineError::from(started.error()));
  uploading_log(*ctx.logger,
                fmt::format("request upload request id code:{} ,info:{}", started->status,
                            common::bounded_text(started->text, kMaxRecordedAnswer)),
                option.message_id);
  auto upload_id = upload_id_of(*started);
  if (!upload_id) co_return std::unexpected(upload_id.error());

  const auto chunks = UploadChunkInfo::slice_file(option.file_size, option.chunk_size);
  auto counter = std::make_shared<ProgressCounter>(option.file_size, std::move(progress));
  // Copied first, because `option` is moved into the shared Upload just below and the last log
  // record still needs the id.
  const std::int64_t message_id = option.message_id;
  auto up = std::make_shared<const Upload>(
      Upload{std::move(ctx), std::move(option), std::move(*upload_id), plan.target,
             plan.minio_records, std::move(plan.ext), counter});
  // Sized up front so that every index is valid before a task runs, and filled with errors so that
  // an unwritten slot never looks like a success.
  auto results = std::make_shared<std::vector<Result<PartUploadResult>>>(
      chunks.size(), std::unexpected(EngineError::HttpReqFailed));
  std::vector<JoinTask> tasks;
  tasks.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Only a factory is stored here; the part's coroutine comes into being when it is called. It
    // gets copies of the captures, so it does not rely on the lambda staying alive.
    tasks.emplace_back(
        [up, chunk = chunks[i], results, i] { return part_task(up, chunk, results, i); });
  }
  // A failed or cancelled upload reports nothing more.
  UniqueFunction<void()> on_stop = [counter] { counter->stop(); };
  auto join = join_limited(std::move(tasks), kMaxPartsInFlight, std::move(on_stop));
  const auto joined = co_await std::move(join);
  // Bytes that fell short of the file size (a file that shrank) leave the
  // counter short of 100; the upload ends all the same.
  counter->stop();
  if (joined.failed) {
    // A task that threw left its placeholder error.
    const auto& failed = (*results)[*joined.failed];
    // error() may only be read when the slot holds no value, hence the general error for a slot
    // that does.
    co_return std::unexpected(failed ? EngineError(EngineError::HttpReqFailed) : failed.error());
  }

  if (up->minio_records) {
    uploading_log(*up->ctx.logger, "minio chunk all part upload success", message_id);
  }
  std::vector<PartUploadResult> parts;
  parts.reserve(results->size());
  // Slots follow the slicing order, not the finishing order: if the third chunk ends before the
  // first, it is still listed third. The dereference relies on the failure check above.
  for (auto& result : *results) parts.push_back(std::move(*result));
  auto completing = complete(up, std::move(parts), client);
  co_return co_await std::move(completing);
}

}  // namespace vlim
