#pragma once
// The asynchronous side of an engine: the shared engine state that every job,
// task and result closure of the engine works on. Copies refer to the same
// state. The engine handle (engine_sync) runs its operations on the engine's
// job thread; the one exception, the server-time delta, is read directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class ApiCall;
struct ConversationIdentifier;
struct QuietHours;
struct ChatroomKvInfo;
struct ChatroomKvOutcome;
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

  // Conversations: the removal's result closure, which writes the call's R
  // record and hands the number removed (or the error) to `host`.
  [[nodiscard]] static UniqueFunction<void(Result<std::uint64_t>)> remove_conversations(
      ApiCall call, UniqueFunction<void(Result<std::uint64_t>)> host);

  // Conversation settings: the result closures of pin, mute and the quiet
  // hours, each writing its call's R record before `host` gets the result.
  using IdsResult = Result<std::vector<ConversationIdentifier>>;
  [[nodiscard]] static UniqueFunction<void(IdsResult)> pin_conversations(
      ApiCall call, UniqueFunction<void(IdsResult)> host);
  [[nodiscard]] static UniqueFunction<void(IdsResult)> mute_conversations(
      ApiCall call, UniqueFunction<void(IdsResult)> host);
  [[nodiscard]] static UniqueFunction<void(Result<void>)> set_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<void>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<void>)> unset_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<void>)> host);
  [[nodiscard]] static UniqueFunction<void(Result<std::optional<QuietHours>>)> get_no_disturbing(
      ApiCall call, UniqueFunction<void(Result<std::optional<QuietHours>>)> host);

  // Chat-room key/values: the result closures of set, delete and the read of
  // every entry ("count" is the read's R record field).
  [[nodiscard]] static UniqueFunction<void(ChatroomKvOutcome)> set_chatroom_kv(
      ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host);
  [[nodiscard]] static UniqueFunction<void(ChatroomKvOutcome)> delete_chatroom_kv(
      ApiCall call, UniqueFunction<void(ChatroomKvOutcome)> host);
  [[nodiscard]] static UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)>
  get_chatroom_all_kvs(ApiCall call,
                       UniqueFunction<void(Result<std::vector<ChatroomKvInfo>>)> host);

 private:
  std::shared_ptr<EngineContext> engine_;
};

}  // namespace vlim
