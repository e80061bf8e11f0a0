#pragma once
// The user's "resend_msg.kv": opened by the connect answer, closed by the
// disconnect, used by the resend of failed command messages.

#include <optional>

#include "engine/src/platform/async_mutex.h"
#include "engine/src/storage/kvdb/kv_pickle.h"

namespace vlim {

class ResendStore : public AsyncMutex<std::optional<KvPickle>> {};

}  // namespace vlim
