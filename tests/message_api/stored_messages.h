#pragma once
// For the tests of the handle's calls on stored messages: messages built
// and stored in the connected user's database through the engine's own
// database agent, the handle's results awaited with the thread they ran on,
// and direct reads of the database to check what a call wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/engine_sync/engine_sync.h"
#include "engine/src/platform/thread_role.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/call_recorder.h"
#include "tests/support/dev_log_recorder.h"
#include "tests/support/user_db_fixture.h"

namespace vlim::test {

using Messages = std::vector<MessageBox>;
using Texts = std::vector<std::string>;

// A text message of the conversation whose search text is `text` (when
// empty: "text <sent_time>"), received from `sender` and read.
[[nodiscard]] MessageBox text_in(ConversationType type, std::string target_id,
                                 std::string channel_id, std::int64_t sent_time, std::string sender,
                                 std::string uid, std::string text = "");

// Stores the messages (as new rows, in one transaction) through the engine's
// database agent, on the job thread after the calls queued before; the
// stored messages with their ids.
Messages store(const EngineSync& engine, Messages messages);

// On the user database's own connection, through the job thread: the
// integer of the first column of the first row of `sql` (-1 without a row).
std::int64_t query_int(const EngineSync& engine, const std::string& sql);
// The same for a text ("<none>" without a row).
std::string query_text(const EngineSync& engine, const std::string& sql);

// True when a developer-log record of `records` holds `text`.
[[nodiscard]] bool has_dev_text(const std::vector<DevLogRecord>& records, const std::string& text);

// A result with the role of the thread that delivered it.
template <class T>
struct Delivered {
  T value;
  ThreadRole role = ThreadRole::None;
};

// Queues `call` with a callback of one value and waits for its one result.
template <class T, class Call>
Delivered<T> await_result(Call call) {
  // Shared with the callback: one that comes after the wait gave up finds
  // it alive.
  auto recorder = std::make_shared<CallRecorder<T>>();
  call([recorder](T value) { recorder->callback(0)(std::move(value)); });
  auto got = recorder->first(0);
  if (!got) return {T(std::unexpected(EngineError::NotSupportedYet)), ThreadRole::None};
  return {std::move(got->value), got->role};
}

using ListResult = Result<Messages>;
using Lookup = std::pair<EngineError, std::optional<MessageBox>>;

// The same for a look-up's two values.
template <class Call>
Delivered<Lookup> await_lookup(Call call) {
  auto recorder = std::make_shared<CallRecorder<Lookup>>();
  call([recorder](EngineError code, std::optional<MessageBox> m) {
    recorder->callback(0)(Lookup(code, std::move(m)));
  });
  auto got = recorder->first(0);
  if (!got) return {Lookup(EngineError::NotSupportedYet, std::nullopt), ThreadRole::None};
  return {std::move(got->value), got->role};
}

// The same for a result code.
template <class Call>
Delivered<EngineError> await_code(Call call) {
  auto recorder = std::make_shared<CallRecorder<EngineError>>();
  call([recorder](EngineError code) { recorder->callback(0)(code); });
  auto got = recorder->first(0);
  if (!got) return {EngineError::NotSupportedYet, ThreadRole::None};
  return {got->value, got->role};
}

// The uids of a result (its error's name when it failed), for comparing.
[[nodiscard]] Texts uids_of(const ListResult& result);

}  // namespace vlim::test
