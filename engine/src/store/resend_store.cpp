/*
 * Guards one user's file of unsent messages together with its login and an opening counter, all
 * changed under one lock. A resend reads a record with get_record, sends without the lock, then
 * passes the record's opening to remove_from, so a file swapped in meanwhile is not touched.
 * Writes are matched by login instead.
 */
#include "engine/src/store/resend_store.h"

#include <optional>
#include <string_view>
#include <utility>

#include "engine/src/storage/kvdb/kv_error.h"
#include "engine/src/store/kv_slot.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {
namespace {

constexpr std::string_view kResendStoreTarget = "vlim::store::resend_store";

EngineError resend_store_not_opened() {
  return record_error(kResendStoreTarget, EngineError::KvStoreNotOpened);
}

}  // namespace

asio::awaitable<Result<void>> ResendStore::try_open(const std::filesystem::path& user_folder,
                                                    std::shared_ptr<UserLogin> login) {
  // Opened before the lock is taken: on failure the earlier file, its login and the counter all
  // stay as they were.
  auto opened = KvPickle::try_open(user_folder, "resend_msg.kv");
  if (!opened) co_return std::unexpected(EngineError::from(opened.error()));
  std::optional<KvPickle> previous;  // dropped after the lock is released
  auto guard = co_await kv_.lock();
  previous = std::exchange(*guard, std::move(*opened));
  login_ = std::move(login);
  ++openings_;
  co_return Result<void>{};
}

asio::awaitable<void> ResendStore::close() {
  std::optional<KvPickle> previous;
  auto guard = co_await kv_.lock();
  previous = std::exchange(*guard, std::nullopt);
  login_.reset();
  ++openings_;
}

asio::awaitable<void> ResendStore::close_of(std::shared_ptr<UserLogin> login) {
  std::optional<KvPickle> previous;
  auto guard = co_await kv_.lock();
  // Logins are compared by identity, not by content. A store already closed is left alone too, and
  // its counter does not move.
  if (!*guard || login_ != login) co_return;
  previous = std::exchange(*guard, std::nullopt);
  login_.reset();
  ++openings_;
}

asio::awaitable<bool> ResendStore::is_open() {
  auto guard = co_await kv_.lock();
  co_return guard->has_value();
}

asio::awaitable<Result<std::vector<std::string>>> ResendStore::keys() {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(resend_store_not_opened());
  co_return (*guard)->keys();
}

asio::awaitable<Result<void>> ResendStore::set_text(std::shared_ptr<UserLogin> login,
                                                    std::string key, std::string text) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(resend_store_not_opened());
  // A file is open but belongs to another login, an expected outcome after a quick reconnect,
  // hence the plain error.
  if (login_ != login) co_return std::unexpected(EngineError::KvStoreNotOpened);
  auto written = (*guard)->set_text(key, text);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<ResendStore::Record>> ResendStore::get_record(std::string key) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(resend_store_not_opened());
  co_return Record{(*guard)->get_text(key).value_or(std::string()), openings_};
}

asio::awaitable<Result<void>> ResendStore::remove_from(std::string key, std::uint64_t opening) {
  auto guard = co_await kv_.lock();
  if (!*guard) co_return std::unexpected(resend_store_not_opened());
  // A record read at opening 3 is not removed once a close and a reopen have made it 5, even if
  // the new file holds the same key.
  if (opening != openings_) co_return Result<void>{};
  auto removed = (*guard)->remove(key);
  if (!removed) co_return std::unexpected(EngineError::from(removed.error()));
  co_return Result<void>{};
}

}  // namespace vlim
