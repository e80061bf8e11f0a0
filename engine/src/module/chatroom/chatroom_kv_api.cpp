/*
 * Checks the host's key/value calls on a chat room, then either sends a query to the server or
 * reads the local database. The check helpers return an empty optional for success, so a caller
 * chains them and stops at the first error. Set and delete share one path: argument checks,
 * service check, lookup of stored versions, then a query that takes the callback with it. Local
 * reads need only the argument checks before they go to the database. Reading the whole room
 * passes the service check first and then takes one of the two routes.
 */
#include "engine/src/module/chatroom/chatroom_kv_api.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "common/dev_log.h"
#include "common/forever.h"
#include "engine/src/engine_context/chatroom_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/module/chatroom/chatroom_join.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/package/query.h"

namespace vlim::chatroom {

namespace {

constexpr std::string_view kKvApiTarget = "vlim::module::chatroom";

ChatroomKvOutcome kv_failure(EngineError error) {
  return ChatroomKvOutcome{error, {}};
}

std::optional<EngineError> check_room_id(std::string_view room_id) {
  if (!room_id_fits(room_id))
    return record_error(kKvApiTarget, EngineError::InvalidArgumentTargetId);
  return std::nullopt;
}

// 1 to `most` keys of 1 to 128 bytes each, in order: the count, then each
// key in turn.
std::optional<EngineError> check_keys(const std::vector<std::string>& keys, std::size_t most) {
  if (keys.empty() || keys.size() > most) {
    common::dev_log::error(kKvApiTarget, "invalid 'key_vec' length: {}", keys.size());
    return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidKeyVec);
  }
  // Only the length is tested here, not the characters, so a delete or a local read may name a key
  // that a set would refuse.
  for (const auto& key : keys) {
    if (key.empty() || key.size() > kMaxKvKeyLen) {
      common::dev_log::error(kKvApiTarget, "invalid 'key' length: {}", key.size());
      return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidKey);
    }
  }
  return std::nullopt;
}

// One bad entry refuses the whole batch, and the first fault in entry order decides the error. For
// the entries {"a b", "x"} and {"k", ""} the result is ChatroomKvInvalidKey, because the space in
// the first key is met before the empty value of the second.
std::optional<EngineError> check_set_entries(const KvList& entries) {
  if (entries.empty() || entries.size() > kMaxKvEntries) {
    common::dev_log::error(kKvApiTarget, "invalid 'kv_vec' length: {}", entries.size());
    return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidKeyValueVec);
  }
  for (const auto& entry : entries) {
    if (entry.key.empty() || entry.key.size() > kMaxKvKeyLen) {
      common::dev_log::error(kKvApiTarget, "invalid 'kv.key' length: {}", entry.key.size());
      return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidKey);
    }
    if (!is_settable_kv_key(entry.key)) {
      return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidKey);
    }
    // Sizes are in bytes: a value of 4096 passes and one of 4097 does not. The empty values that
    // delete_kvs builds do not come through this check.
    if (entry.value.empty() || entry.value.size() > kMaxKvValueLen) {
      common::dev_log::error(kKvApiTarget, "invalid 'kv.value' length: {}", entry.value.size());
      return record_error(kKvApiTarget, EngineError::ChatroomKvInvalidValue);
    }
  }
  return std::nullopt;
}

// A link that is Connected, navigation data and key/value storage on; the
// link's failure writes a record only where `record_closed` says.
boost::asio::awaitable<std::optional<EngineError>> check_kv_service(EngineContext& engine,
                                                                    bool record_closed) {
  // The link comes first, so a call without a connection ends before it asks for navigation data.
  if ((co_await engine.get_connection_status()).kind() != ConnectionStatus::Kind::Connected) {
    constexpr EngineError closed = EngineError::ConnectionClosed;
    co_return record_closed ? record_error(kKvApiTarget, closed) : closed;
  }
  const auto navi = co_await engine.env().get_navi_data();
  if (!navi) co_return record_error(kKvApiTarget, EngineError::NaviReqFailed);
  // A setting absent from the navigation data counts as off.
  if (!navi->chatroom_kv_storage.value_or(false)) {
    co_return record_error(kKvApiTarget, EngineError::ChatroomKvStoreUnavailable);
  }
  co_return std::nullopt;
}

// The stored version of each key, in order; 0 for every key when they
// cannot be read (the server then treats the entries as new).
boost::asio::awaitable<std::vector<std::int64_t>> stored_versions(EngineContext& engine,
                                                                  std::string room_id,
                                                                  std::vector<std::string> keys) {
  // Taken before `keys` is moved away; it is needed afterwards to judge the answer's length and to
  // size the fallback.
  const std::size_t n = keys.size();
  auto versions = co_await engine.db_agent().for_host_call().chatroom_get_kv_version_by_key_vec(
      std::move(room_id), std::move(keys));
  // Versions are matched to entries by position only, so a list of another length is useless as a
  // whole: three keys answered by two versions give {0, 0, 0}.
  if (!versions || versions->size() != n) co_return std::vector<std::int64_t>(n, 0);
  co_return std::move(*versions);
}

KvList kv_list(std::vector<TableChatroomKv> rows) {
  KvList out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(ChatroomKvInfo{std::move(row.key), std::move(row.value), false, false});
  }
  return out;
}

}  // namespace

bool is_settable_kv_key(std::string_view key) {
  // The static reference is initialised on the first call, so the pattern is not compiled again
  // for each key. The "-" stands last in the brackets and is therefore literal, and "+" after them
  // makes an empty key fail.
  static const re2::RE2& pattern = common::forever<re2::RE2>("^[A-Za-z0-9+_=-]+$");
  return re2::RE2::FullMatch(key, pattern);
}

boost::asio::awaitable<void> set_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                     KvList entries, bool flag_bit0, bool flag_bit1,
                                     KvChangeCallback done) {
  std::optional<EngineError> failed = check_room_id(room_id);
  if (!failed) failed = check_set_entries(entries);
  // Runs only when the arguments passed, so a bad argument is reported even while the link is
  // down.
  if (!failed) failed = co_await check_kv_service(*engine, false);
  if (failed) {
    done(kv_failure(*failed));
    co_return;
  }
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Copies, because the entries themselves still have to go into the query; the same order keeps
  // each version beside its entry.
  for (const auto& entry : entries) keys.push_back(entry.key);
  auto versions = co_await stored_versions(*engine, room_id, std::move(keys));
  // `done` moves into the query here, so nothing after this point may call it.
  co_await engine->send_query(engine->request_builder.build_set_chatroom_kv(
      std::move(room_id), std::move(entries), std::move(versions), flag_bit0, flag_bit1,
      std::move(done)));
}

boost::asio::awaitable<void> delete_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                        std::vector<std::string> keys, bool flag_bit1,
                                        KvChangeCallback done) {
  std::optional<EngineError> failed = check_room_id(room_id);
  if (!failed) failed = check_keys(keys, kMaxKvEntries);
  if (!failed) failed = co_await check_kv_service(*engine, false);
  if (failed) {
    done(kv_failure(*failed));
    co_return;
  }
  // Built before `keys` is moved into the version lookup below; after that move the names could no
  // longer be relied on. A delete needs no value, so it stays empty.
  KvList entries;
  entries.reserve(keys.size());
  for (const auto& key : keys) entries.push_back(ChatroomKvInfo{key, "", false, false});
  auto versions = co_await stored_versions(*engine, room_id, std::move(keys));
  co_await engine->send_query(engine->request_builder.build_delete_chatroom_kv(
      std::move(room_id), std::move(entries), std::move(versions), flag_bit1, std::move(done)));
}

boost::asio::awaitable<Result<KvList>> get_local_kv_by_keys(std::shared_ptr<EngineContext> engine,
                                                            std::string room_id,
                                                            std::vector<std::string> keys) {
  // A filled optional means the check failed, so the branch taken is the error path.
  if (auto failed = check_room_id(room_id)) co_return std::unexpected(*failed);
  if (auto failed = check_keys(keys, kMaxLocalReadKeys)) co_return std::unexpected(*failed);
  auto rows = co_await engine->db_agent().for_host_call().get_chatroom_kv_by_keys(
      std::move(room_id), std::move(keys));
  // A database error goes back to the caller, unlike in stored_versions, where a failed read turns
  // into zeros.
  if (!rows) co_return std::unexpected(rows.error());
  co_return kv_list(std::move(*rows));
}

boost::asio::awaitable<Result<KvList>> get_local_all_kvs(std::shared_ptr<EngineContext> engine,
                                                         std::string room_id) {
  if (auto failed = check_room_id(room_id)) co_return std::unexpected(*failed);
  auto rows = co_await engine->db_agent().for_host_call().get_chatroom_all_kvs(std::move(room_id));
  if (!rows) co_return std::unexpected(rows.error());
  co_return kv_list(std::move(*rows));
}

boost::asio::awaitable<void> get_all_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                         KvListCallback done) {
  std::optional<EngineError> failed = check_room_id(room_id);
  // This comes before the choice of source, so without a connection the call fails even if the
  // local copy is complete.
  if (!failed) failed = co_await check_kv_service(*engine, true);
  if (failed) {
    done(std::unexpected(*failed));
    co_return;
  }
  // Decided under the room map's lock, taken after it is released.
  if (co_await engine->chatroom_context().is_kv_ready(room_id)) {
    // The read finishes before `done` is called, and its error is passed on as it is, with no
    // second try at the server.
    done(co_await get_local_all_kvs(engine, std::move(room_id)));
    co_return;
  }
  co_await engine->send_query(
      engine->request_builder.build_get_chatroom_kv(std::move(room_id), std::move(done)));
}

}  // namespace vlim::chatroom
