#pragma once
// The host's operations on a chat room's key/value entries: set and delete
// on the server (each entry sent with the version the room's local copy
// holds for its key), reads of the local copy, and the read of every entry,
// from the local copy when it is known complete, else from the server.
// Arguments are checked first, in a fixed order; a failed check is written
// to the developer log, sends and changes nothing, and is the result.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_def/kv_info.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class EngineContext;

namespace chatroom {

inline constexpr std::size_t kMaxRoomIdLen = 64;
inline constexpr std::size_t kMaxKvEntries = 10;       // per set, and keys per delete
inline constexpr std::size_t kMaxLocalReadKeys = 100;  // per local read
inline constexpr std::size_t kMaxKvKeyLen = 128;
inline constexpr std::size_t kMaxKvValueLen = 4096;

using KvChangeCallback = UniqueFunction<void(ChatroomKvOutcome)>;
using KvList = std::vector<ChatroomKvInfo>;
using KvListCallback = UniqueFunction<void(Result<KvList>)>;

// Whether `key` may be set: ASCII letters, digits, "+", "_", "=" and "-".
[[nodiscard]] bool is_settable_kv_key(std::string_view key);

// Writes `entries` on the server ("setKVS"), each with the two flags given
// (whatever its own) and its stored version, and returns once the query is
// handed over; the answer stores what the server accepted and calls `done`.
// A failed check, a link that is not Connected or key/value storage that
// the navigation data does not turn on calls `done` at once with no
// refused keys.
boost::asio::awaitable<void> set_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                     KvList entries, bool flag_bit0, bool flag_bit1,
                                     KvChangeCallback done);
// Deletes `keys` on the server ("delKVS"), every key with the second flag
// `flag_bit1`; as set_kvs otherwise.
boost::asio::awaitable<void> delete_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                        std::vector<std::string> keys, bool flag_bit1,
                                        KvChangeCallback done);
// The stored entries of `keys` (those not stored are missing), both flags
// false. Needs neither a link nor the navigation data.
boost::asio::awaitable<Result<KvList>> get_local_kv_by_keys(std::shared_ptr<EngineContext> engine,
                                                            std::string room_id,
                                                            std::vector<std::string> keys);
// Every stored entry of the room.
boost::asio::awaitable<Result<KvList>> get_local_all_kvs(std::shared_ptr<EngineContext> engine,
                                                         std::string room_id);
// Every entry of the room: the local copy when the room is Joined and its
// entries synchronised since, else the server's ("pullKV" from version 0,
// which stores nothing). `done` runs once.
boost::asio::awaitable<void> get_all_kvs(std::shared_ptr<EngineContext> engine, std::string room_id,
                                         KvListCallback done);

}  // namespace chatroom
}  // namespace vlim
