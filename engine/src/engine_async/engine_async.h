#pragma once
// The asynchronous side of an engine: the shared engine state that every job,
// task and result closure of the engine works on. Copies refer to the same
// state. The engine handle (engine_sync) runs its operations on the engine's
// job thread; the one exception, the server-time delta, is read directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/connection_status.h"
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
enum class DisconnectMode : std::uint8_t;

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

  // Connection: connect and disconnect, the status, the user id, the
  // version and the device id. Jobs of the engine handle; each records its
  // call under a trace id of its own ("P-connect-T", "P-disconnect-T") or as
  // one record with trace id 0 (the getters and the setter).
  //
  // Records the call (the token only by its length and a hash prefix), then
  // starts the connect task on the engine's runtime and returns once it is
  // started; `callback` gets the user id or the error once, after
  // "P-connect-R" or "P-connect-E". A token outside 1 to 256 bytes is the
  // connect task's own refusal (InvalidArgumentToken).
  boost::asio::awaitable<void> connect(std::string token, std::uint32_t timeout_s,
                                       UniqueFunction<void(Result<std::string>)> callback) const;
  // Cancels a connect under way, ends the link (with a Disconnect of `mode`
  // when connected, whose answer or time-out completes later) and closes
  // the user's stores. `completion` runs once the engine is Disconnected:
  // at once when it was not connected, else when the Disconnect completes.
  boost::asio::awaitable<void> disconnect(DisconnectMode mode,
                                          UniqueFunction<void()> completion) const;
  boost::asio::awaitable<ConnectionStatus> get_connection_status() const;
  // None while no user database is open.
  boost::asio::awaitable<std::optional<std::string>> get_user_id() const;
  [[nodiscard]] std::string get_sdk_version() const;
  boost::asio::awaitable<void> set_device_id(std::string device_id) const;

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
