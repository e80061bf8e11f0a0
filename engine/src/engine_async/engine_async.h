#pragma once
// The asynchronous side of an engine: the shared engine state that every job,
// task and result closure of the engine works on. Copies refer to the same
// state. The engine handle (engine_sync) runs its operations on the engine's
// job thread; the one exception, the server-time delta, is read directly.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class EngineContext;
struct EngineConfig;
class WallClock;

class EngineAsync {
 public:
  // Builds the engine state from `config` (the logger, the log database, the
  // stores, the database agent, the contexts), installs what connecting
  // needs (the reconnect attempt and the push dispatch), and writes
  // "P-init-O" with the logger's session id. A failure of the state is
  // returned unchanged, with no record. `timeouts` and `clock` let tests
  // shorten durations and set the time; hosts take the defaults.
  [[nodiscard]] static Result<EngineAsync> try_new(
      EngineConfig config, Timeouts timeouts = {},
      std::shared_ptr<const WallClock> clock = nullptr);

  // Over state made elsewhere, as it is (no hooks, no record).
  explicit EngineAsync(std::shared_ptr<EngineContext> engine) noexcept;

  // The server-time delta (local time minus server time, in milliseconds),
  // read at once on the calling thread, with the record
  // "P-get_delta_timestamp-O".
  [[nodiscard]] std::int64_t get_delta_time() const;

  [[nodiscard]] const std::shared_ptr<EngineContext>& context() const noexcept { return engine_; }

  // Typing statuses.
  // Sends one typing status through the typing manager and the engine's
  // send, then writes "P-send_typing_status-R" under `trace_id` and hands
  // `done` the outcome.
  boost::asio::awaitable<void> send_typing_status(std::int64_t trace_id, ConversationType conv_type,
                                                  std::string target_id, std::string channel_id,
                                                  std::string typing_object_name,
                                                  UniqueFunction<void(EngineError)> done) const;

 private:
  std::shared_ptr<EngineContext> engine_;
};

}  // namespace vlim
