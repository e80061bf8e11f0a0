#pragma once
// A page of messages received from the server, de-duplicated against the
// stored rows and stored in one job on the database: the duplicate checks,
// the rewrites they call for and the insert run back to back on one
// connection, with no hand-over to the caller between them.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sql/write_mark.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {

// The steps of storing a received page, in the order they run.
enum class ReceivedPageStep : std::uint8_t {
  // Stored rows with a message's server uid.
  ByUid,
  // Stored rows with a message's client uid whose send is not over (SENDING
  // or FAILED): a copy of our own that the server hands back.
  UnsentByCuid,
  // Stored rows with a message's client uid, whatever their sent status.
  AnyByCuid,
  // The messages left, with their conversations, in one transaction.
  Insert,
};

struct ReceivedPageFailure {
  ReceivedPageStep step;
  EngineError error;
};

// A message of a page that the store refused for what it is (its content
// over the row's limit, values a statement refused, a change of its
// conversation's row refused): it is never stored, so the page goes on
// without it.
struct RefusedMessage {
  std::string uid;
  // The refusal's debug form, e.g. ContentTooLarge.
  std::string why;
};

// What storing a page did. Each duplicate check gives every message that
// matches a stored row the row's local id, drops the message when the row
// has content, and rewrites the row (with its conversation) when it has
// none; the messages left are then inserted and get the new rows' ids. A
// message the store refuses for what it is is left out, the page's others
// stored all the same; a conversation whose row the store refuses to change
// takes only its own messages with it.
struct ReceivedPageOutcome {
  // The pairs left after the checks, in page order, without the refused.
  std::vector<std::pair<MessageBox, Conversation>> pairs;
  // For each pair left, its place in the page handed in.
  std::vector<std::size_t> kept;
  // The messages refused, in page order.
  std::vector<RefusedMessage> refused;
  // The step that failed: none after it ran; rewrites of the steps before
  // it stay.
  std::optional<ReceivedPageFailure> failed;
};

// A column of a stored message row holding a value of another type than the
// column keeps (text where a number is kept): the duplicate checks read it
// as the column's default, and the page's store writes that default into
// the row.
struct UnreadableMessageColumn {
  std::int64_t id = 0;      // the row's local id
  std::string_view column;  // the column's name, a constant of the store

  auto operator<=>(const UnreadableMessageColumn&) const = default;
};

// The stored rows that the duplicate checks of a page compare against, read
// ahead while the page is still being converted: those with the server uids
// `uids` and those with the client uids `cuids` (with their sent status;
// none where a row has none), in the order the checks' own queries give
// them, with the mark of the connection they were read at. The store takes
// them in place of its queries only while the mark is unchanged and the keys
// of its messages are among those read (in the same order); else it queries
// as without them.
struct ReceivedPageRows {
  std::vector<std::string> uids;
  std::vector<std::int64_t> cuids;
  std::vector<LocalExistMessage> by_uid;
  std::vector<std::pair<LocalExistMessage, std::optional<std::int16_t>>> by_cuid;
  // The columns of those rows that did not read as their type.
  std::vector<UnreadableMessageColumn> unreadable;
  common::sql::WriteMark mark;
};

// Where a read ahead leaves its rows for the page's store. The read puts
// them there before it gives the connection back, so a store that has the
// connection finds them when the read came first; a store that came first
// takes nothing, and a read that comes after it reads nothing.
class ReceivedPageAhead {
 public:
  // False when the store has come already: nothing is to be read.
  [[nodiscard]] bool wanted() const {
    std::lock_guard lock(mutex_);
    return !taken_;
  }
  void put(ReceivedPageRows rows) {
    std::lock_guard lock(mutex_);
    if (!taken_) rows_ = std::move(rows);
  }
  // The rows, once; none when no read came first or it failed.
  [[nodiscard]] std::optional<ReceivedPageRows> take() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    return std::exchange(rows_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::optional<ReceivedPageRows> rows_;
};

// The first step of `pairs` that needs the database (a check runs only for
// messages that carry its key; the insert only for a page not emptied):
// the step that fails when no database is open. None for an empty page.
[[nodiscard]] std::optional<ReceivedPageStep> first_database_step(
    const std::vector<std::pair<MessageBox, Conversation>>& pairs, bool check_unsent);

}  // namespace vlim
