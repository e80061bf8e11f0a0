#pragma once
// The two messaging-server queries that frame every media upload, behind a
// narrow interface: the upload token (store credentials or a request
// signature) and the download URL of a stored object. EngineUploadQueries
// implements it over the engine's link; tests also script it
// (tests/support/scripted_upload_queries.h).

#include <cstdint>
#include <string>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/uploader/upload_token_result.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

struct UploadTokenQuery {
  std::int32_t file_type = 0;  // the upload's media type
  std::string file_name;       // the object key
  std::string http_method;     // of the store request to be signed; empty for a single upload
  std::string query_info;      // query text of that request; may be empty
  std::string url;
  std::string ext;        // sent only when not empty
  std::int64_t size = 0;  // bytes; the request layer sends whole KiB (upload_size_kib)

  bool operator==(const UploadTokenQuery&) const = default;
};

struct DownloadUrlQuery {
  std::int32_t file_type = 0;
  std::string mime_key;
  std::string file_name;
  std::string ext;              // sent only when not empty
  std::uint8_t store_kind = 0;  // chooses the topic: see download_url_topic

  bool operator==(const DownloadUrlQuery&) const = default;
};

class UploadQuerySender {
 public:
  using TokenDone = OnceCallback<Result<UploadTokenResult>>;
  using UrlDone = OnceCallback<Result<std::string>>;

  virtual ~UploadQuerySender() = default;

  // Hands the query over and returns at once. `done` runs at most once, on any
  // thread, with the answer or the query's error (SocketRecvTimeout when no
  // answer came in time). The engine's sender always runs it; only the
  // scripted stand-in of the tests drops a query, releasing `done` uncalled,
  // which the callers answer with an error of their own.
  virtual void send_upload_token(UploadTokenQuery query, TokenDone done) = 0;
  // The same for the download URL; the answer is the URL, empty when the
  // server gave none.
  virtual void send_download_url(DownloadUrlQuery query, UrlDone done) = 0;
};

}  // namespace vlim
