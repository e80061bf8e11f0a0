#include "engine/src/store/user_store.h"

#include <utility>

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/storage/kvdb/kv_error.h"
#include "engine/src/store/kv_slot.h"

namespace vlim {
namespace {

constexpr std::string_view kUserStoreTarget = "vlim::store::user_store";
constexpr std::string_view kUserKvFileName = "user.kv";

constexpr std::string_view kPullSendTime = "pull_message.send_time";
constexpr std::string_view kPullRecvTime = "pull_message.recv_time";
constexpr std::string_view kPullBroadcastTime = "pull_message.broadcast_time";
constexpr std::string_view kConvStatusSyncTime = "pull_conversation_status.sync_time";
constexpr std::string_view kUserSettingSyncTime = "user_setting.sync_time";
constexpr std::string_view kLastPongTime = "connection.last_pong_time";

EngineError not_opened() {
  constexpr EngineError error = EngineError::KvStoreNotOpened;
  if (common::dev_log::enabled()) {
    common::dev_log::error(kUserStoreTarget, "Error: {}, {}", error.debug(), common::capture_stack());
  }
  return error;
}

}  // namespace

asio::awaitable<Result<void>> UserStore::try_open(const std::filesystem::path& user_folder) {
  return open_kv_slot(kv_, user_folder, kUserKvFileName);
}

asio::awaitable<void> UserStore::close() {
  co_await close_kv_slot(kv_);
  co_await drop_conv_status_sync_cbs();
}

asio::awaitable<void> UserStore::drop_conv_status_sync_cbs() {
  std::vector<SyncTimeCallback> dropped;
  {
    auto waiting = co_await waiting_.lock();
    dropped = std::exchange(*waiting, {});
  }
  // A dropped callback may complete a host callback as it goes: no lock held.
  dropped.clear();
}

asio::awaitable<Result<std::int64_t>> UserStore::get(std::string_view key) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(not_opened());
  co_return (*guard)->get_int(key).value_or(0);
}

asio::awaitable<Result<void>> UserStore::set(std::string_view key, std::int64_t value) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(not_opened());
  auto written = (*guard)->set_int(key, value);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> UserStore::raise(std::string_view key, std::int64_t value) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(not_opened());
  if (value <= (*guard)->get_int(key).value_or(0)) co_return false;
  auto written = (*guard)->set_int(key, value);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return true;
}

asio::awaitable<Result<bool>> UserStore::raise_pull_message_send_time(std::int64_t time) {
  return raise(kPullSendTime, time);
}
asio::awaitable<Result<bool>> UserStore::raise_pull_message_recv_time(std::int64_t time) {
  return raise(kPullRecvTime, time);
}
asio::awaitable<Result<bool>> UserStore::raise_pull_message_broadcast_time(std::int64_t time) {
  return raise(kPullBroadcastTime, time);
}

asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_send_time() {
  return get(kPullSendTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_recv_time() {
  return get(kPullRecvTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_broadcast_time() {
  return get(kPullBroadcastTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_conversation_status_sync_time() {
  return get(kConvStatusSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_user_setting_sync_time() {
  return get(kUserSettingSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_connection_last_pong_time() {
  return get(kLastPongTime);
}

asio::awaitable<Result<void>> UserStore::set_pull_message_send_time(std::int64_t time) {
  return set(kPullSendTime, time);
}
asio::awaitable<Result<void>> UserStore::set_pull_message_recv_time(std::int64_t time) {
  return set(kPullRecvTime, time);
}
asio::awaitable<Result<void>> UserStore::set_pull_message_broadcast_time(std::int64_t time) {
  return set(kPullBroadcastTime, time);
}
asio::awaitable<Result<void>> UserStore::set_user_setting_sync_time(std::int64_t time) {
  return set(kUserSettingSyncTime, time);
}
asio::awaitable<Result<void>> UserStore::set_connection_last_pong_time(std::int64_t time) {
  return set(kLastPongTime, time);
}

asio::awaitable<Result<void>> UserStore::set_conversation_status_sync_time(std::int64_t time) {
  std::vector<SyncTimeCallback> callbacks;
  {
    auto kv = co_await kv_.lock();
    if (!*kv) co_return std::unexpected(not_opened());
    if (auto written = (*kv)->set_int(kConvStatusSyncTime, time); !written) {
      co_return std::unexpected(EngineError::from(written.error()));
    }
    auto waiting = co_await waiting_.lock();
    callbacks = std::exchange(*waiting, {});
    for (auto& callback : callbacks) callback(time);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> UserStore::register_conv_status_sync_cb(SyncTimeCallback callback,
                                                                      std::int64_t last_sync_time) {
  {
    auto kv = co_await kv_.lock();
    if (*kv) {
      const std::int64_t stored = (*kv)->get_int(kConvStatusSyncTime).value_or(0);
      if (stored != last_sync_time) {
        callback(stored);
        co_return false;
      }
      auto waiting = co_await waiting_.lock();
      waiting->push_back(std::move(callback));
      co_return true;
    }
  }
  // Dropped outside the lock, like every callback that never runs.
  callback = {};
  co_return std::unexpected(not_opened());
}

}  // namespace vlim
