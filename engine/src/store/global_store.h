#pragma once
// The store folder's "global.kv": login caches per account, report caches per
// device, an index from application key and user id to account; and two
// in-memory account fingerprints, the account being connected and the one
// before it.
//
// Keys are scoped by fingerprints: the lower-case hex MD5 of two texts
// concatenated (application key + login token for the login cache,
// application key + device id for the report cache), a dot, the key name.
// The client of the file is shared by every engine of the process built with
// the same folder; the fingerprints belong to one engine.
//
// The login cache (the keys under the login fingerprint and the index) is a
// cache of what the engine holds anyway: a change the file cannot take (a
// full disk) stays in memory, where reads see it, and goes to the file with
// its next write; the call still gives the write's error. Every other change
// that cannot be written is taken back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/storage/kvdb/kv_client_map.h"

namespace vlim {

class GlobalStore {
 public:
  // Shares the folder's client or opens "global.kv" in it. Fails with
  // KvStoreOpenFailed when the folder cannot be created; a later call retries.
  [[nodiscard]] static Result<GlobalStore> try_new(const std::filesystem::path& store_path);

  [[nodiscard]] static std::string gen_md5(std::string_view a, std::string_view b);
  [[nodiscard]] static std::string gen_md5_key(std::string_view md5, std::string_view key);

  asio::awaitable<std::string> get_current_cache_md5();
  asio::awaitable<std::string> get_last_cache_md5();
  // The current fingerprint becomes the last one, `md5` the current one.
  asio::awaitable<void> set_cache_md5(std::string md5);
  // True when no account was connected before, else whether it is the same.
  asio::awaitable<bool> is_equals_account();
  asio::awaitable<std::string> get_current_md5_cache_key(std::string_view key);

  asio::awaitable<void> set_login_cache_app_key_and_token_to_memory(std::string_view app_key,
                                                                    std::string_view token);
  // Stores the application key under the login fingerprint. The token itself
  // is never stored.
  asio::awaitable<Result<void>> set_login_cache_app_key_and_token_to_disk(std::string_view app_key,
                                                                          std::string_view token);
  asio::awaitable<Result<void>> set_login_cache_user_id(std::string_view user_id);
  asio::awaitable<std::optional<std::string>> get_login_cache_user_id();
  // The navigation answer's cache form and the time it was stored: the time
  // first, then the text, each under the account current at its write.
  asio::awaitable<Result<void>> set_login_cache_navi_data(std::string_view navi_json,
                                                          std::int64_t time_ms);
  // The same under account `md5`, whichever account is current meanwhile:
  // for work that outlives a change of account.
  asio::awaitable<Result<void>> set_login_cache_navi_data_of(std::string_view md5,
                                                             std::string_view navi_json,
                                                             std::int64_t time_ms);
  asio::awaitable<Result<void>> set_login_cache_navi_timestamp(std::int64_t time_ms);
  asio::awaitable<std::optional<std::string>> get_login_cache_navi_data();
  asio::awaitable<std::optional<std::int64_t>> get_login_cache_navi_timestamp();

  // After a successful connect: drops the previous account's login cache when
  // another account was connected before, then indexes the current one.
  asio::awaitable<Result<void>> update_user_id_index(std::string_view user_id);

  // Removes the six login-cache keys of account `md5` and forgets the last
  // account; the first failure to write the file is given.
  asio::awaitable<Result<void>> remove_current_cache_with_md5(std::string md5);
  asio::awaitable<Result<void>> remove_current_cache();

  asio::awaitable<std::optional<std::string>> get_report_cache_push_token(
      std::string_view app_key, std::string_view device_id);
  asio::awaitable<Result<void>> set_report_cache_push_token(std::string_view app_key,
                                                            std::string_view device_id,
                                                            std::string_view push_token_info);
  asio::awaitable<std::optional<bool>> get_report_cache_push_token_result(
      std::string_view app_key, std::string_view device_id);
  asio::awaitable<Result<void>> set_report_cache_push_token_result(std::string_view app_key,
                                                                   std::string_view device_id,
                                                                   bool reported);
  asio::awaitable<Result<void>> remove_report_cache_push_token_result(std::string_view app_key,
                                                                      std::string_view device_id);
  // Writes the report flag only while "report_cache.push_token" still holds
  // `reported_list`, checked and written under one write lock: a report that
  // ends after the host set another list leaves the flag to that list's
  // report. Gives whether the flag was written.
  asio::awaitable<Result<bool>> set_report_cache_push_token_result_if_current(
      std::string_view app_key, std::string_view device_id, std::string_view reported_list,
      bool reported);

  // One value for every account and device of the folder. A failure is only
  // logged.
  asio::awaitable<void> set_report_active_info_cache_timestamp(std::int64_t time_ms);
  asio::awaitable<std::optional<std::int64_t>> get_report_active_info_cache_timestamp();

 private:
  explicit GlobalStore(SharedKvPickle kv);

  using OnWriteFailure = KvPickle::OnWriteFailure;
  asio::awaitable<Result<void>> set_text(std::string key, std::string value,
                                         OnWriteFailure failure = OnWriteFailure::Restore);
  asio::awaitable<Result<void>> set_int(std::string key, std::int64_t value,
                                        OnWriteFailure failure = OnWriteFailure::Restore);
  asio::awaitable<Result<void>> remove(std::string key,
                                       OnWriteFailure failure = OnWriteFailure::Restore);
  asio::awaitable<std::optional<std::string>> get_text(std::string key);
  asio::awaitable<std::optional<std::int64_t>> get_int(std::string key);

  SharedKvPickle kv_;
  std::shared_ptr<AsyncMutex<std::string>> last_md5_;
  std::shared_ptr<AsyncMutex<std::string>> current_md5_;
};

}  // namespace vlim
