/*
 * Writes a debug record that pairs the key of a pull time with its value.
 */
#include "engine/src/module/message/pull_message_log.h"

#include "engine/src/engine_context/engine_log.h"

namespace vlim::message {

void update_pull_message_log(const EngineContext& engine, std::string_view key, std::int64_t time) {
  log_fields(engine, LogLevel::Debug, "P-update_pull_message-S", "key|time", {key, time});
}

}  // namespace vlim::message
