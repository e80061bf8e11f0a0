#pragma once
// What the upload back-ends use of the engine: its settings (platform, cloud
// type, network environment, trusted roots), its structured log and the way
// to the messaging server's upload queries.

#include <memory>

#include "engine/src/platform/timeouts.h"

namespace vlim {

namespace logging {
class Logger;
}

struct EngineConfig;
class EngineContext;
class UploadQuerySender;

struct UploadContext {
  std::shared_ptr<const EngineConfig> config;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<UploadQuerySender> queries;
  // Each part of a multipart upload gets a client with this time-out.
  Millis part_timeout = Timeouts{}.http_upload_part;
};

// The context of an upload by `engine`: its configuration (the pointer keeps
// the engine alive), its logger, its part time-out and its link's queries
// (EngineUploadQueries).
[[nodiscard]] UploadContext make_upload_context(const std::shared_ptr<EngineContext>& engine);

}  // namespace vlim
