#pragma once
// The slot of a per-user key/value file: empty while no user is connected.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/storage/kvdb/kv_pickle.h"

namespace vlim {

using KvSlot = AsyncMutex<std::optional<KvPickle>>;

// Opens `file_name` in `folder` into `slot`; the file open before is dropped
// after the slot's lock is released. `openings`, when given, counts every
// change of the slot's file (each open and close), under the slot's lock.
asio::awaitable<Result<void>> open_kv_slot(KvSlot& slot, std::filesystem::path folder,
                                           std::string_view file_name,
                                           std::uint64_t* openings = nullptr);
asio::awaitable<void> close_kv_slot(KvSlot& slot, std::uint64_t* openings = nullptr);

}  // namespace vlim
