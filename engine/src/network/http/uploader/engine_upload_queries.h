#pragma once
// The upload queries of a running engine: each query becomes its request
// ("qnTkn", or the store's download-URL topic) and is handed to the engine's
// link in a task of its own on the engine's runtime.

#include <memory>

#include "engine/src/network/http/uploader/upload_query_sender.h"

namespace vlim {

class EngineContext;

class EngineUploadQueries final : public UploadQuerySender {
 public:
  // Held weakly: a sender never keeps its engine alive.
  explicit EngineUploadQueries(std::weak_ptr<EngineContext> engine) : engine_(std::move(engine)) {}

  // `done` runs exactly once: with the answer or the query's error
  // (ConnectionClosed without a link or without a running engine,
  // SocketRecvTimeout, a refusal), or EngineDropped once the engine is gone,
  // also when it goes while the query is on its way.
  void send_upload_token(UploadTokenQuery query, TokenDone done) override;
  void send_download_url(DownloadUrlQuery query, UrlDone done) override;

 private:
  std::weak_ptr<EngineContext> engine_;
};

}  // namespace vlim
