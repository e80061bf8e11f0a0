/*
 * Turns account and device fingerprints into scoped keys and reads or writes the values under them
 * in one shared key/value file. A public method builds its key first, then usually passes it to
 * one of the small helpers at the end, which lock the file for a single access. Methods keyed by
 * the current account depend on set_cache_md5 having run for that account. update_user_id_index
 * also needs the application key stored beforehand, because it reads that key back from the store.
 * Locks on the fingerprints are taken before the file's lock, never while holding it.
 */
#include "engine/src/store/global_store.h"

#include <array>
#include <new>
#include <utility>

#include "common/dev_log.h"
#include "common/md5_hex.h"
#include "common/utf8.h"
#include "engine/src/storage/kvdb/kv_error.h"

namespace vlim {
namespace {

constexpr std::string_view kGlobalStoreTarget = "vlim::store::global_store";
constexpr std::string_view kGlobalKvFileName = "global.kv";

// These names are part of the keys inside existing files, so renaming one makes the values already
// stored under it unreachable.
constexpr std::string_view kLoginAppKey = "login_cache.app_key";
constexpr std::string_view kLoginToken = "login_cache.token";
constexpr std::string_view kLoginUserId = "login_cache.user_id";
constexpr std::string_view kLoginNaviData = "login_cache.navi_data";
constexpr std::string_view kLoginNaviTimestamp = "login_cache.navi_timestamp";
constexpr std::string_view kLoginDeltaTime = "login_cache.delta_time";
constexpr std::string_view kPushToken = "report_cache.push_token";
constexpr std::string_view kPushTokenResult = "report_cache.push_token.result";
constexpr std::string_view kActiveInfoTimestamp = "report_cache.active_info.timestamp";

// The login cache: a change the file cannot take stays in memory.
constexpr KvPickle::OnWriteFailure kLoginCacheFailure = KvPickle::OnWriteFailure::Keep;

// The login-cache keys of one account, in the order they are removed. The
// token key is never written any more but is still removed, so that files of
// older versions lose it.
constexpr std::array<std::string_view, 6> kLoginCacheKeys{
    kLoginAppKey, kLoginToken, kLoginNaviData, kLoginUserId, kLoginNaviTimestamp, kLoginDeltaTime};

}  // namespace

// The file client may come from another store, but the two fingerprints are created fresh here.
// They sit behind shared pointers, so copies of this object see the same pair.
GlobalStore::GlobalStore(SharedKvPickle kv)
    : kv_(std::move(kv)),
      last_md5_(std::make_shared<AsyncMutex<std::string>>()),
      current_md5_(std::make_shared<AsyncMutex<std::string>>()) {}

Result<GlobalStore> GlobalStore::try_new(const std::filesystem::path& store_path) {
  auto& map = kv_client_map();
  const auto key = KvClientMap::key_of(store_path);
  // Held across lookup, open and insertion, so that two callers with the same folder cannot both
  // miss the entry and open the file twice.
  std::lock_guard lock(map.mutex);
  if (auto it = map.clients.find(key); it != map.clients.end()) return GlobalStore(it->second);

  auto opened = KvPickle::try_open(store_path, kGlobalKvFileName);
  if (!opened) {
    if (common::dev_log::enabled()) {
      const std::string& path = store_path.native();
      // The path is a raw byte string here and may hold anything the file system allows, so it
      // goes into the log text only when it is valid UTF-8.
      if (common::utf8::is_valid(path)) {
        common::dev_log::error(kGlobalStoreTarget, "failed to create global.kv! path: \"{}\"", path);
      } else {
        common::dev_log::error(kGlobalStoreTarget, "failed to create global.kv! not UTF-8 encoded!");
      }
    }
    return std::unexpected(EngineError::from(opened.error()));
  }
  // Reached only after a successful open, so a failure leaves no entry in the map. The map takes
  // its own reference before the local one is moved into the returned store.
  auto client = std::make_shared<AsyncRwLock<KvPickle>>(std::move(*opened));
  map.clients.emplace(key, client);
  return GlobalStore(std::move(client));
}

std::string GlobalStore::gen_md5(std::string_view a, std::string_view b) {
  auto hex = common::md5_hex({a, b});
  // A missing digest is treated as running out of memory and thrown, so callers never build a key
  // from an empty fingerprint by mistake.
  if (!hex) throw std::bad_alloc();
  return std::move(*hex);
}

// A 32-character fingerprint with "login_cache.user_id" (19 characters) gives 32 + 1 + 19 = 52
// characters, reserved up front. An empty fingerprint still yields a key, one that starts with the
// dot.
std::string GlobalStore::gen_md5_key(std::string_view md5, std::string_view key) {
  std::string scoped;
  scoped.reserve(md5.size() + 1 + key.size());
  scoped.append(md5).append(".").append(key);
  return scoped;
}

// Gives a copy and releases the lock on return, so the current account may already have changed
// when the caller uses it.
asio::awaitable<std::string> GlobalStore::get_current_cache_md5() {
  auto guard = co_await current_md5_->lock();
  co_return *guard;
}

asio::awaitable<std::string> GlobalStore::get_last_cache_md5() {
  auto guard = co_await last_md5_->lock();
  co_return *guard;
}

// With last A and current B, setting C leaves last B and current C. Setting C once more makes both
// C, which is how a reconnect of the same account is recognised. Both methods that hold the two
// locks together take last before current; reversing one of them could deadlock.
asio::awaitable<void> GlobalStore::set_cache_md5(std::string md5) {
  auto last = co_await last_md5_->lock();
  auto current = co_await current_md5_->lock();
  *last = std::exchange(*current, std::move(md5));
}

asio::awaitable<bool> GlobalStore::is_equals_account() {
  auto last = co_await last_md5_->lock();
  auto current = co_await current_md5_->lock();
  co_return last->empty() || *last == *current;
}

// The account is fixed when the key is built. A change of account before the file access does not
// redirect that access to the new account.
asio::awaitable<std::string> GlobalStore::get_current_md5_cache_key(std::string_view key) {
  auto current = co_await current_md5_->lock();
  co_return gen_md5_key(*current, key);
}

asio::awaitable<void> GlobalStore::set_login_cache_app_key_and_token_to_memory(
    std::string_view app_key, std::string_view token) {
  co_await set_cache_md5(gen_md5(app_key, token));
}

// The key comes from the arguments, not from the current fingerprint, so this works whether or not
// the account has been made current yet.
asio::awaitable<Result<void>> GlobalStore::set_login_cache_app_key_and_token_to_disk(
    std::string_view app_key, std::string_view token) {
  const std::string md5 = gen_md5(app_key, token);
  co_return co_await set_text(gen_md5_key(md5, kLoginAppKey), std::string(app_key),
                              kLoginCacheFailure);
}

asio::awaitable<Result<void>> GlobalStore::set_login_cache_user_id(std::string_view user_id) {
  co_return co_await set_text(co_await get_current_md5_cache_key(kLoginUserId),
                              std::string(user_id), kLoginCacheFailure);
}

asio::awaitable<std::optional<std::string>> GlobalStore::get_login_cache_user_id() {
  co_return co_await get_text(co_await get_current_md5_cache_key(kLoginUserId));
}

asio::awaitable<Result<void>> GlobalStore::set_login_cache_navi_data(std::string_view navi_json,
                                                                     std::int64_t time_ms) {
  // A failed time does not stop the text from being written: under the login cache's failure mode
  // both values are still wanted in memory. When both writes fail, the error of the time is the
  // one given.
  auto stamped = co_await set_login_cache_navi_timestamp(time_ms);
  auto stored = co_await set_text(co_await get_current_md5_cache_key(kLoginNaviData),
                                  std::string(navi_json), kLoginCacheFailure);
  co_return stamped ? stored : stamped;
}

// Both views are read again after the first write has suspended, so the caller must keep the texts
// behind them alive until this completes.
asio::awaitable<Result<void>> GlobalStore::set_login_cache_navi_data_of(std::string_view md5,
                                                                        std::string_view navi_json,
                                                                        std::int64_t time_ms) {
  auto stamped =
      co_await set_int(gen_md5_key(md5, kLoginNaviTimestamp), time_ms, kLoginCacheFailure);
  auto stored = co_await set_text(gen_md5_key(md5, kLoginNaviData), std::string(navi_json),
                                  kLoginCacheFailure);
  co_return stamped ? stored : stamped;
}

asio::awaitable<Result<void>> GlobalStore::set_login_cache_navi_timestamp(std::int64_t time_ms) {
  co_return co_await set_int(co_await get_current_md5_cache_key(kLoginNaviTimestamp), time_ms,
                             kLoginCacheFailure);
}

asio::awaitable<std::optional<std::string>> GlobalStore::get_login_cache_navi_data() {
  co_return co_await get_text(co_await get_current_md5_cache_key(kLoginNaviData));
}

asio::awaitable<std::optional<std::int64_t>> GlobalStore::get_login_cache_navi_timestamp() {
  co_return co_await get_int(co_await get_current_md5_cache_key(kLoginNaviTimestamp));
}

asio::awaitable<Result<void>> GlobalStore::update_user_id_index(std::string_view user_id) {
  // Taken once, so the application key looked up and the value put in the index belong to the same
  // account even if the current one changes between the steps.
  const std::string current = co_await get_current_cache_md5();
  const std::string app_key =
      (co_await get_text(gen_md5_key(current, kLoginAppKey))).value_or(std::string());
  // Application key "k" and user "u" give "index.k.u". An application key that was not stored
  // counts as empty and gives "index..u".
  std::string index_key = "index.";
  index_key.append(app_key).append(".").append(user_id);
  Result<void> removed;
  // With last A and current B, the keys of A are removed and last is cleared, so a repeated call
  // finds last empty and removes nothing. The index is written even if the removal failed, and the
  // removal's error then takes precedence.
  if (!co_await is_equals_account()) {
    removed = co_await remove_current_cache_with_md5(co_await get_last_cache_md5());
  }
  auto indexed = co_await set_text(std::move(index_key), current, kLoginCacheFailure);
  co_return removed ? indexed : removed;
}

asio::awaitable<Result<void>> GlobalStore::remove_current_cache_with_md5(std::string md5) {
  // Stays locked until all the removals are done, so set_cache_md5 waits for them. A caller must
  // not hold this lock already. The fingerprint arrives by value, so clearing the last one does
  // not change which keys are removed.
  auto last = co_await last_md5_->lock();
  last->clear();
  Result<void> first_failure;
  for (const auto key : kLoginCacheKeys) {
    auto removed = co_await remove(gen_md5_key(md5, key), kLoginCacheFailure);
    // The result starts as a success and is replaced only while it still is one. Later failures
    // are dropped, but the loop goes on to the remaining keys.
    if (!removed && first_failure) first_failure = std::move(removed);
  }
  co_return first_failure;
}

asio::awaitable<Result<void>> GlobalStore::remove_current_cache() {
  co_return co_await remove_current_cache_with_md5(co_await get_current_cache_md5());
}

asio::awaitable<std::optional<std::string>> GlobalStore::get_report_cache_push_token(
    std::string_view app_key, std::string_view device_id) {
  co_return co_await get_text(gen_md5_key(gen_md5(app_key, device_id), kPushToken));
}

// Leaves the report flag of the same device untouched; clearing it is a separate call to
// remove_report_cache_push_token_result.
asio::awaitable<Result<void>> GlobalStore::set_report_cache_push_token(
    std::string_view app_key, std::string_view device_id, std::string_view push_token_info) {
  co_return co_await set_text(gen_md5_key(gen_md5(app_key, device_id), kPushToken),
                              std::string(push_token_info));
}

// Three outcomes are possible: no value, false and true. Callers should not fold the empty one
// into false without meaning to.
asio::awaitable<std::optional<bool>> GlobalStore::get_report_cache_push_token_result(
    std::string_view app_key, std::string_view device_id) {
  const std::string key = gen_md5_key(gen_md5(app_key, device_id), kPushTokenResult);
  auto guard = co_await kv_->read();
  co_return guard->get_bool(key);
}

asio::awaitable<Result<void>> GlobalStore::set_report_cache_push_token_result(
    std::string_view app_key, std::string_view device_id, bool reported) {
  const std::string key = gen_md5_key(gen_md5(app_key, device_id), kPushTokenResult);
  auto guard = co_await kv_->write();
  auto written = guard->set_bool(key, reported);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> GlobalStore::set_report_cache_push_token_result_if_current(
    std::string_view app_key, std::string_view device_id, std::string_view reported_list,
    bool reported) {
  const std::string md5 = gen_md5(app_key, device_id);
  auto guard = co_await kv_->write();
  const auto current = guard->get_text(gen_md5_key(md5, kPushToken));
  // An absent list counts as a mismatch. The false given here is a successful result meaning that
  // nothing was written, unlike the error below.
  if (!current || *current != reported_list) co_return false;
  auto written = guard->set_bool(gen_md5_key(md5, kPushTokenResult), reported);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return true;
}

asio::awaitable<Result<void>> GlobalStore::remove_report_cache_push_token_result(
    std::string_view app_key, std::string_view device_id) {
  co_return co_await remove(gen_md5_key(gen_md5(app_key, device_id), kPushTokenResult));
}

asio::awaitable<void> GlobalStore::set_report_active_info_cache_timestamp(std::int64_t time_ms) {
  (void)co_await set_int(std::string(kActiveInfoTimestamp), time_ms);
}

asio::awaitable<std::optional<std::int64_t>> GlobalStore::get_report_active_info_cache_timestamp() {
  co_return co_await get_int(std::string(kActiveInfoTimestamp));
}

// Key and value are owned by the coroutine, so they stay valid while it waits for the lock. The
// failure mode decides whether a change the file refuses is kept in memory or taken back; the
// error is returned either way.
asio::awaitable<Result<void>> GlobalStore::set_text(std::string key, std::string value,
                                                    OnWriteFailure failure) {
  auto guard = co_await kv_->write();
  auto written = guard->set_text(key, value, failure);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> GlobalStore::set_int(std::string key, std::int64_t value,
                                                   OnWriteFailure failure) {
  auto guard = co_await kv_->write();
  auto written = guard->set_int(key, value, failure);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> GlobalStore::remove(std::string key, OnWriteFailure failure) {
  auto guard = co_await kv_->write();
  auto removed = guard->remove(key, failure);
  if (!removed) co_return std::unexpected(EngineError::from(removed.error()));
  co_return Result<void>{};
}

// Takes only the read side of the lock and returns an owned string, so the result remains usable
// after the lock is released.
asio::awaitable<std::optional<std::string>> GlobalStore::get_text(std::string key) {
  auto guard = co_await kv_->read();
  co_return guard->get_text(key);
}

asio::awaitable<std::optional<std::int64_t>> GlobalStore::get_int(std::string key) {
  auto guard = co_await kv_->read();
  co_return guard->get_int(key);
}

}  // namespace vlim
