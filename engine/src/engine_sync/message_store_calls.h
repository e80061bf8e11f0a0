#pragma once
// The callbacks of the engine handle's calls on stored messages: reading,
// paging, searching, inserting, editing and deleting them. Declared apart
// so that the handle's header needs no message model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/unique_function.h"

namespace vlim {

class ConversationType;
struct MessageBox;
struct ReceivedStatus;
enum class SentStatus : std::uint8_t;

// Success with the stored message, success with none when nothing matched,
// or the error with none.
using StoredMessageCallback = UniqueFunction<void(EngineError, std::optional<MessageBox>)>;
// A list of stored messages, or the error.
using MessageListCallback = UniqueFunction<void(Result<std::vector<MessageBox>>)>;
// Success or the error.
using ResultCodeCallback = UniqueFunction<void(EngineError)>;
// The stored copy of an inserted message, or the error.
using InsertedMessageCallback = UniqueFunction<void(Result<MessageBox>)>;

}  // namespace vlim
