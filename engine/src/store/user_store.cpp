/*
 * Keeps a user's pull cursors and sync times in the key/value file user.kv and decides how far
 * each cursor may move. The file and the in-memory holds change under the kv_ lock, where each
 * operation first checks its login. A pull takes its start from start_pull_of(), settle() or
 * release() lets its range go, and raise_in() writes no cursor past a hold but remembers the time
 * asked for, which catch_up() or end_push_handling() applies later. Uids of applied messages above
 * the cursor are remembered so that a pull bringing them again can be recognised. Methods that
 * pass a null login act on whichever file is open.
 */
#include "engine/src/store/user_store.h"

#include <algorithm>
#include <utility>

#include "common/dev_log.h"
#include "common/stack_capture.h"
#include "engine/src/storage/kvdb/kv_error.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/message_box.h"

namespace vlim {
namespace {

constexpr std::string_view kUserStoreTarget = "vlim::store::user_store";
constexpr std::string_view kUserKvFileName = "user.kv";

// These texts are the keys inside each user's file. Under a changed key the stored value is no
// longer found, and the cursor or time reads as 0 again.
constexpr std::string_view kPullSendTime = "pull_message.send_time";
constexpr std::string_view kPullRecvTime = "pull_message.recv_time";
constexpr std::string_view kPullBroadcastTime = "pull_message.broadcast_time";
constexpr std::string_view kConvStatusSyncTime = "pull_conversation_status.sync_time";
constexpr std::string_view kUserSettingSyncTime = "user_setting.sync_time";
constexpr std::string_view kLastPongTime = "connection.last_pong_time";

// The engine goes on with the cursors and times from memory: a change the
// file cannot take (a full disk) stays there, and the next write that works
// takes it to the file. Only the conversation-status sync time, whose
// waiting callbacks run once it is stored, is taken back instead.
constexpr KvPickle::OnWriteFailure kKeepInMemory = KvPickle::OnWriteFailure::Keep;

// Indexes the per-cursor arrays. settle() fills an array in the order Send, Recv and reads it by
// this index, so the enum values must stay 0 and 1 in that order.
constexpr std::size_t index_of(UserStore::PullCursor cursor) {
  return static_cast<std::size_t>(cursor);
}

// The key of a cursor that messages can be held below.
constexpr std::string_view key_of(UserStore::PullCursor cursor) {
  return cursor == UserStore::PullCursor::Send ? kPullSendTime : kPullRecvTime;
}

// The cursor a key is, if it is one that messages can be held below.
std::optional<UserStore::PullCursor> held_cursor_of(std::string_view key) {
  if (key == kPullSendTime) return UserStore::PullCursor::Send;
  if (key == kPullRecvTime) return UserStore::PullCursor::Recv;
  // The broadcast cursor and the sync times end here: raise_in() then writes them as given, with
  // no hold applied.
  return std::nullopt;
}

// The latest time a cursor may take with `held` waiting: just below the
// earliest of them.
std::int64_t below_held(const std::set<std::int64_t>& held, std::int64_t time) {
  // With `held` at 100 and 250, a time of 300 becomes 99, while a time of 50 stays 50.
  return held.empty() ? time : std::min(time, *held.begin() - 1);
}

// Erases the times of `held` after `after` up to `up_to`; how many went.
std::size_t erase_between(std::set<std::int64_t>& held, std::int64_t after, std::int64_t up_to) {
  // Both bounds are upper_bound, so `after` itself stays and `up_to` goes: from 10, 20, 30 with
  // after 10 and up_to 30, the times 20 and 30 are erased and 2 is returned. `after` must not
  // exceed `up_to`, or the iterators would be in the wrong order; the callers skip empty ranges
  // first.
  const auto from = held.upper_bound(after);
  const auto to = held.upper_bound(up_to);
  const auto count = static_cast<std::size_t>(std::distance(from, to));
  held.erase(from, to);
  return count;
}

// What an operation of one login finds once the open file is not that
// login's: its link is gone.
constexpr EngineError kOtherLogin = EngineError::ConnectionClosed;

EngineError not_opened() {
  constexpr EngineError error = EngineError::KvStoreNotOpened;
  // The stack is captured only when the log is on, so the ordinary error path does not pay for it.
  if (common::dev_log::enabled()) {
    common::dev_log::error(kUserStoreTarget, "Error: {}, {}", error.debug(),
                           common::capture_stack());
  }
  return error;
}

}  // namespace

// Every direction other than Send counts for the Recv cursor.
UserStore::PullCursor UserStore::cursor_of(const MessageBox& message) noexcept {
  return message.direction == MessageDirection::Send ? PullCursor::Send : PullCursor::Recv;
}

// Opens the new file before taking the lock, so that a failed open leaves the file, login and
// holds of before untouched. Reopening the same path keeps the holds, and reopening for the same
// login also keeps its handled pushes and its retry claim.
asio::awaitable<Result<void>> UserStore::try_open(const std::filesystem::path& user_folder,
                                                  std::shared_ptr<UserLogin> login) {
  auto opened = KvPickle::try_open(user_folder, kUserKvFileName);
  if (!opened) co_return std::unexpected(EngineError::from(opened.error()));
  // Declared outside the locked block so that the replaced file is destroyed only after the lock
  // is released.
  std::optional<KvPickle> previous;
  {
    auto guard = co_await kv_.lock();
    // Holds of another user are that user's: its file keeps its cursors
    // below them.
    if (!held_for_.empty() && held_for_ != opened->path()) clear_holds();
    held_for_ = opened->path();
    // A login's pushes kept are that login's: the next one starts afresh.
    const std::uint64_t number = login ? login->number() : 0;
    if (login_ != number) {
      clear_handled();
      // A retry an earlier login claimed ends with that login.
      retrying_ = false;
    }
    login_ = number;
    owner_ = std::move(login);
    previous = std::exchange(*guard, std::move(*opened));
  }
  co_return Result<void>{};
}

// Leaves no file, login or hold behind. Operations of a login that still lasts then find
// KvStoreNotOpened, because other_login() treats login number 0 as no other login.
asio::awaitable<void> UserStore::close() {
  std::optional<KvPickle> previous;
  {
    auto guard = co_await kv_.lock();
    previous = std::exchange(*guard, std::nullopt);
    login_ = 0;
    owner_.reset();
    clear_holds();
  }
  // Runs once the kv_ lock is gone. With no file open, register_sync_cb() adds no further callback
  // to the list being dropped.
  co_await drop_conv_status_sync_cbs();
}

// Counts only the times in held_, the failures a retry is for. Pages being pulled and pushes being
// handled lower a cursor too, but they give a retry nothing to do.
bool UserStore::holds_for_open_file(const std::optional<KvPickle>& kv) const noexcept {
  return kv && held_count_.load() != 0;
}

// The lowest of three kinds of hold wins: pushes being handled, failed commands and pages under
// way. For a time of 500 with a push handled at 420, a failure held at 450 and a page held from
// 401, the result goes from 419 to 400.
std::int64_t UserStore::below_holds(PullCursor cursor, std::int64_t time) const {
  const auto at = index_of(cursor);
  const auto& handling = handling_[at];
  if (!handling.empty()) time = std::min(time, *handling.begin() - 1);
  return below_held(pull_pages_[at], below_held(held_[at], time));
}

// Called with the kv_ lock held. The kept_from_ times go together with the holds, since they tell
// how far the old file's cursors were to move once those holds were gone.
void UserStore::clear_holds() noexcept {
  for (auto& held : held_) held.clear();
  for (auto& pages : pull_pages_) pages.clear();
  kept_from_ = {};
  held_count_ = 0;
  clear_handled();
  // A stretch of failures ends with the files it failed for: the next
  // user's first failure is told again.
  (void)pull_store_failures_.stored();
}

void UserStore::clear_handled() noexcept {
  // Rooms taken for pushes on their way stay counted until they go.
  for (auto& handled : handled_) {
    // The count covers kept uids and rooms still reserved, so only the uids are subtracted: a
    // count of 5 with 3 uids kept leaves 2 for the rooms on their way, which give themselves back
    // later.
    handled_count_ -= handled.size();
    handled.clear();
  }
  // Their handling ends in their own login, which keeps nothing here.
  for (auto& handling : handling_) handling.clear();
  left_told_ = false;
}

// Where a pull started now would begin: the stored cursor, 0 when the key is absent, lowered by
// the holds. A message at or below it is not brought again.
std::int64_t UserStore::pull_place(PullCursor cursor, const KvPickle& kv) const {
  return below_holds(cursor, kv.get_int(key_of(cursor)).value_or(0));
}

// Uids up to the pull place need no remembering, as no pull starts below them any more. Call it
// after whatever may raise that place, a cursor write or a released hold, so that their rooms
// become free again.
void UserStore::let_go_handled(PullCursor cursor, const KvPickle& kv) {
  handled_count_ -= handled_[index_of(cursor)].let_go_up_to(pull_place(cursor, kv));
}

asio::awaitable<void> UserStore::drop_conv_status_sync_cbs() {
  std::vector<SyncTimeCallback> dropped;
  {
    auto waiting = co_await waiting_.lock();
    // Only takes the list out under the lock; the callbacks themselves are destroyed below, after
    // it.
    dropped = std::exchange(*waiting, {});
  }
  // A dropped callback may complete a host callback as it goes: no lock held.
  dropped.clear();
}

// The strict check, for pushes: the login's number must be that of the open file, and its owner
// must not have ended. The number alone would still match after a logout until the file is closed
// or replaced.
bool UserStore::open_for(std::uint64_t login) const noexcept {
  return login_ == login && !(owner_ && owner_->has_ended());
}

// The looser check, for requests. Null is no restriction, and with login_ at 0 a lasting login
// passes, so that the caller goes on to report a file that is not open instead of a lost link.
bool UserStore::other_login(const std::shared_ptr<UserLogin>& only) const noexcept {
  if (only == nullptr) return false;
  return only->has_ended() || (login_ != 0 && login_ != only->number());
}

// The coroutine holds its own copy of the login across the wait, but `key` is only a view: it must
// point at text that outlives the call, as the constants above do.
asio::awaitable<Result<std::int64_t>> UserStore::get(std::shared_ptr<UserLogin> only,
                                                     std::string_view key) {
  // The login is checked after the lock is taken, since try_open() and close() change it under
  // that lock; a check made before the wait could be out of date.
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return std::unexpected(kOtherLogin);
  if (!*guard) co_return std::unexpected(not_opened());
  co_return (*guard)->get_int(key).value_or(0);
}

// Writes the value as it is, past the holds and also downwards, unlike raise(). Neither kept_from_
// nor the handled uids are adjusted.
asio::awaitable<Result<void>> UserStore::set(std::shared_ptr<UserLogin> only, std::string_view key,
                                             std::int64_t value) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return std::unexpected(kOtherLogin);
  if (!*guard) co_return std::unexpected(not_opened());
  auto written = (*guard)->set_int(key, value, kKeepInMemory);
  if (!written) co_return std::unexpected(EngineError::from(written.error()));
  co_return Result<void>{};
}

// `moved_to`, when given, must stay valid until the awaitable has finished; it is written only
// when the cursor moved.
asio::awaitable<Result<bool>> UserStore::raise(std::shared_ptr<UserLogin> only,
                                               std::string_view key, std::int64_t value,
                                               std::int64_t* moved_to) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return std::unexpected(kOtherLogin);
  if (!*guard) co_return std::unexpected(not_opened());
  co_return raise_in(**guard, key, value, moved_to);
}

// Moves a key upwards only, under the caller's kv_ lock. With 100 stored, a hold at 150 and a
// value of 200, the cursor goes to 149 and kept_from_ becomes 200; once the hold has gone,
// catch_up() asks for 200 again. True therefore means that the cursor moved, not that it reached
// `value`: `moved_to` tells where it stands.
Result<bool> UserStore::raise_in(KvPickle& kv, std::string_view key, std::int64_t value,
                                 std::int64_t* moved_to) {
  const std::int64_t stored = kv.get_int(key).value_or(0);
  std::int64_t* kept_from = nullptr;
  if (const auto cursor = held_cursor_of(key)) {
    kept_from = &kept_from_[index_of(*cursor)];
    const std::int64_t allowed = below_holds(*cursor, value);
    // What was stored up to `value` is not pulled again once the holds
    // below it have gone (catch_up_pull_message_time).
    if (allowed < value) *kept_from = std::max(*kept_from, value);
    value = allowed;
  }
  // The holds may have lowered `value` below what is stored, and a cursor is not taken back here.
  // A kept time the stored cursor already covers is cleared, since nothing is left to catch up.
  if (value <= stored) {
    if (kept_from != nullptr && *kept_from <= stored) *kept_from = 0;
    return false;
  }
  auto written = kv.set_int(key, value, kKeepInMemory);
  // After a failed write the kept time stays and `moved_to` is untouched, so a later catch-up can
  // try again.
  if (!written) return std::unexpected(EngineError::from(written.error()));
  if (kept_from != nullptr && *kept_from <= value) *kept_from = 0;
  if (const auto cursor = held_cursor_of(key)) let_go_handled(*cursor, kv);
  if (moved_to != nullptr) *moved_to = value;
  return true;
}

// Returns false when no time was kept back. Holds that remain still limit the move, so one call
// may go only part of the way and keep the rest for the next.
asio::awaitable<Result<bool>> UserStore::catch_up(std::shared_ptr<UserLogin> only,
                                                  PullCursor cursor, std::int64_t* moved_to) {
  // Copied out so that the lock is free before raise() takes it again. Should the cursor move in
  // between, raise_in() compares with the value stored by then and does not go back.
  std::int64_t kept_from = 0;
  {
    auto guard = co_await kv_.lock();
    if (other_login(only)) co_return std::unexpected(kOtherLogin);
    kept_from = kept_from_[index_of(cursor)];
  }
  if (kept_from == 0) co_return false;
  co_return co_await raise(std::move(only), key_of(cursor), kept_from, moved_to);
}

asio::awaitable<Result<bool>> UserStore::catch_up_pull_message_time(PullCursor cursor,
                                                                    std::int64_t* moved_to) {
  return catch_up(nullptr, cursor, moved_to);
}

asio::awaitable<Result<bool>> UserStore::raise_pull_message_send_time(std::int64_t time,
                                                                      std::int64_t* moved_to) {
  return raise(nullptr, kPullSendTime, time, moved_to);
}
asio::awaitable<Result<bool>> UserStore::raise_pull_message_recv_time(std::int64_t time,
                                                                      std::int64_t* moved_to) {
  return raise(nullptr, kPullRecvTime, time, moved_to);
}
asio::awaitable<Result<bool>> UserStore::raise_pull_message_broadcast_time(std::int64_t time,
                                                                           std::int64_t* moved_to) {
  return raise(nullptr, kPullBroadcastTime, time, moved_to);
}

asio::awaitable<bool> UserStore::hold_pull_message_time(PullCursor cursor, std::int64_t time) {
  return hold(nullptr, cursor, time);
}

// True tells the caller to start the retry of the held messages; false means that none is needed
// from it, not that the hold was refused.
asio::awaitable<bool> UserStore::hold(std::shared_ptr<UserLogin> only, PullCursor cursor,
                                      std::int64_t time) {
  // A cursor at 0 already asks for everything.
  if (time <= 0) co_return false;
  auto guard = co_await kv_.lock();
  // Nothing of an ended login moves its cursor any more: its next pull
  // brings what it could not store without a hold.
  if (other_login(only)) co_return false;
  co_return hold_in(*guard, cursor, time);
}

bool UserStore::hold_in(const std::optional<KvPickle>& kv, PullCursor cursor, std::int64_t time) {
  if (time <= 0) return false;
  // Counts a time only when it is new to the set, because erase_between() later subtracts one for
  // each time in the set, not for each failure.
  if (held_[index_of(cursor)].insert(time).second) ++held_count_;
  // The hold stays even without an open file, but no retry is claimed for it. With a file, the
  // first caller gets true and the claim, and later ones get false until the claim is given up.
  if (!kv || retrying_) return false;
  retrying_ = true;
  return true;
}

asio::awaitable<Result<UserStore::PullStart>> UserStore::start_pull(bool hold) {
  return start_pull_of(nullptr, hold);
}

// Reads both start times under one lock, so that no raise or release falls between them. With
// `hold`, the cursors cannot pass the start of the pull until its range is released.
asio::awaitable<Result<UserStore::PullStart>> UserStore::start_pull_of(
    std::shared_ptr<UserLogin> only, bool hold) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return std::unexpected(kOtherLogin);
  if (!*guard) co_return std::unexpected(not_opened());
  const auto time_of = [&](PullCursor cursor, std::string_view key) {
    const std::int64_t time = below_holds(cursor, (*guard)->get_int(key).value_or(0));
    // The hold sits one above the start, as a page begins after it: from a start of 500 the hold
    // is 501, and below_held() allows the cursor up to 500.
    if (hold) pull_pages_[index_of(cursor)].insert(time + 1);
    return time;
  };
  PullStart start;
  start.send_time = time_of(PullCursor::Send, kPullSendTime);
  start.recv_time = time_of(PullCursor::Recv, kPullRecvTime);
  co_return start;
}

asio::awaitable<void> UserStore::hold_next_pull_page(std::int64_t send_after,
                                                     std::int64_t recv_after) {
  return hold_next_page(nullptr, send_after, recv_after);
}

// Holds the place of a page before it is asked for. A page after 700 is held at 701, so releasing
// the page before it, up to 700, leaves this hold, while releasing the range from 700 to 800 takes
// it away. Taken before the earlier page is released, it leaves no moment at which a raise could
// pass the coming page.
asio::awaitable<void> UserStore::hold_next_page(std::shared_ptr<UserLogin> only,
                                                std::int64_t send_after, std::int64_t recv_after) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return;
  pull_pages_[index_of(PullCursor::Send)].insert(send_after + 1);
  pull_pages_[index_of(PullCursor::Recv)].insert(recv_after + 1);
}

asio::awaitable<void> UserStore::release_pull_message_times(PullCursor cursor, std::int64_t after,
                                                            std::int64_t up_to) {
  return release(nullptr, cursor, after, up_to);
}

// Ends the failure holds and page holds of the range, without `after` and with `up_to`. The cursor
// itself does not move here: that takes a raise or a catch-up.
asio::awaitable<void> UserStore::release(std::shared_ptr<UserLogin> only, PullCursor cursor,
                                         std::int64_t after, std::int64_t up_to) {
  if (up_to <= after) co_return;
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return;
  held_count_ -= erase_between(held_[index_of(cursor)], after, up_to);
  erase_between(pull_pages_[index_of(cursor)], after, up_to);
  // With the holds gone the pull place may be higher, and the uids below it can go.
  if (*guard) let_go_handled(cursor, **guard);
}

// Settles a page under one lock: releases its ranges, holds again what was not applied, then
// remembers the uids that were. Were the lock given up between the steps, a raise could move the
// cursor past a failed command before its hold is back. True asks the caller to start a retry. The
// uids in `applied` are pointers and must stay valid until this has finished.
asio::awaitable<bool> UserStore::settle(std::shared_ptr<UserLogin> only,
                                        std::array<PageRange, 2> ranges,
                                        std::vector<UnappliedCommand> unapplied,
                                        std::vector<AppliedMessage> applied) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return false;
  for (std::size_t at = 0; at < ranges.size(); ++at) {
    const auto [after, up_to] = ranges[at];
    if (up_to <= after) continue;
    held_count_ -= erase_between(held_[at], after, up_to);
    erase_between(pull_pages_[at], after, up_to);
  }
  bool start_retry = false;
  for (const auto& command : unapplied) {
    const auto at = index_of(command.cursor);
    // A push whose handling failed since this page dropped it gave its
    // uid back, and held it where this page may just have let that go. A
    // uid that went as the cursor passed it was applied.
    const bool failed_since = *guard && !handled_[at].contains(command.uid) &&
                              (*guard)->get_int(key_of(command.cursor)).value_or(0) < command.time;
    if (command.failed || failed_since) {
      // hold_in() stands first on purpose: with `start_retry` on the left, the || would skip it
      // once a retry is claimed, and the later failures would get no hold.
      start_retry = hold_in(*guard, command.cursor, command.time) || start_retry;
    }
  }
  // Without a file there is no cursor to compare with, so the holds stand but no uid is
  // remembered.
  if (!*guard) co_return start_retry;
  // Read once, after the holds are final: the loop below only adds uids, which move neither cursor
  // nor holds.
  const std::array<std::int64_t, 2> place{pull_place(PullCursor::Send, **guard),
                                          pull_place(PullCursor::Recv, **guard)};
  for (const auto& message : applied) {
    const auto at = index_of(message.cursor);
    // A message at or below the place is not pulled again, and an empty uid could not tell one
    // message from another.
    if (message.time <= place[at] || message.uid->empty()) continue;
    HandledPushRoom room = reserve_handled_push();
    // With the limit reached, the remaining messages are not remembered.
    if (!room) break;
    if (handled_[at].add(*message.uid, message.time)) {
      // The reserved room now counts for the uid. When add() returns false, the room still owns
      // its count and gives it back at the end of this turn of the loop.
      room.store_ = nullptr;
      left_told_ = false;
    }
  }
  for (const auto cursor : {PullCursor::Send, PullCursor::Recv}) let_go_handled(cursor, **guard);
  co_return start_retry;
}

// A room not passed on to a uid gives its count back; setting store_ to null is how the count is
// passed on.
UserStore::HandledPushRoom::~HandledPushRoom() {
  if (store_ != nullptr) --store_->handled_count_;
}

// Reserves without the kv_ lock. With a limit of 3 and a count of 2, one of two racing callers
// gets the room; the other's exchange fails and reloads the count as 3, and it leaves with an
// empty room.
UserStore::HandledPushRoom UserStore::reserve_handled_push() noexcept {
  std::size_t count = handled_count_.load();
  do {
    if (count >= handled_limit_.load()) return HandledPushRoom{};
  } while (!handled_count_.compare_exchange_weak(count, count + 1));
  return HandledPushRoom{this};
}

// Either moves the cursor to the push at once or, with `handling`, keeps it below the push until
// end_push_handling(). The uid is kept while a pull could still bring the push again. `uid` is a
// reference and must outlive the wait; a room not used up goes back when the parameter is
// destroyed.
asio::awaitable<UserStore::PushPassed> UserStore::pass_push(std::uint64_t login,
                                                            HandledPushRoom room, PullCursor cursor,
                                                            std::int64_t time,
                                                            const std::string& uid,
                                                            bool move_cursor, bool handling) {
  PushPassed passed;
  auto guard = co_await kv_.lock();
  if (!*guard) {
    if (move_cursor) passed.moved = std::unexpected(not_opened());
    co_return passed;
  }
  // A push of a login that has ended, or whose file is not the open one,
  // moves and keeps nothing: that login's next pull brings it again.
  if (!open_for(login)) co_return passed;
  const auto at = index_of(cursor);
  // A cursor already past the command stays where it is: holding it would
  // have pulls bring again what came after it.
  if (handling && room && time > (*guard)->get_int(key_of(cursor)).value_or(0)) {
    handling_[at].insert(time);
    passed.handling = true;
    // Where the cursor is to go once the handling has ended.
    if (move_cursor) kept_from_[at] = std::max(kept_from_[at], time);
  } else if (move_cursor) {
    passed.moved = raise_in(**guard, key_of(cursor), time, &passed.moved_to);
  }
  // The cursor moved on to the push, which is nearly always: no pull brings
  // it again, and its place need not be read.
  const bool passed_it = passed.moved && *passed.moved && passed.moved_to >= time;
  if (passed_it || !room || time <= pull_place(cursor, **guard)) {
    co_return passed;
  }
  // When the uid is not added, the room is given back and `kept` is not set, so that this push
  // does not later remove an entry it did not make.
  if (!handled_[at].add(uid, time)) co_return passed;
  // The room now holds the uid.
  room.store_ = nullptr;
  left_told_ = false;
  passed.kept = true;
  co_return passed;
}

// Closes what pass_push() opened with `handling`. After a success the cursor goes on to the
// furthest time kept back, as far as other holds allow; after a failure it stays below the push so
// that a pull can bring it again.
asio::awaitable<UserStore::PushHandled> UserStore::end_push_handling(std::uint64_t login,
                                                                     PullCursor cursor,
                                                                     std::int64_t time,
                                                                     std::string uid, bool kept,
                                                                     bool failed) {
  PushHandled handled;
  auto guard = co_await kv_.lock();
  if (!*guard || !open_for(login)) co_return handled;
  const auto at = index_of(cursor);
  // Must come before the raise below, which this push's own entry would otherwise stop just short
  // of its time.
  if (const auto it = handling_[at].find(time); it != handling_[at].end()) handling_[at].erase(it);
  if (failed) {
    // The uid has to go, or the message would still count as handled when a pull brings it again.
    if (kept && handled_[at].remove(uid)) --handled_count_;
    // Set under the same lock that ended the handling, so that no raise can pass the failed push
    // in between.
    handled.start_retry = hold_in(*guard, cursor, time);
    co_return handled;
  }
  const std::int64_t kept_from = kept_from_[at];
  if (kept_from != 0) {
    handled.moved = raise_in(**guard, key_of(cursor), kept_from, &handled.moved_to);
  }
  co_return handled;
}

asio::awaitable<void> UserStore::give_back_handled_push(std::uint64_t login, PullCursor cursor,
                                                        std::string uid) {
  auto guard = co_await kv_.lock();
  if (!*guard || !open_for(login)) co_return;
  if (handled_[index_of(cursor)].remove(uid)) --handled_count_;
}

// Decides about a push that got no room. It is to be handled when no pull of the open file would
// bring it, and otherwise left to the pull.
asio::awaitable<UserStore::NoRoom> UserStore::no_room_for_handled_push(std::uint64_t login,
                                                                       PullCursor cursor,
                                                                       std::int64_t time) {
  auto guard = co_await kv_.lock();
  if (!*guard || !open_for(login)) co_return NoRoom::Handle;
  const std::int64_t place = pull_place(cursor, **guard);
  if (time <= place) co_return NoRoom::Handle;
  // Only the first push left in a row is told: the exchange returns false once, then true until a
  // uid is kept again or the handled pushes are cleared.
  co_return std::exchange(left_told_, true) ? NoRoom::LeaveToPull : NoRoom::LeaveToPullAndTell;
}

// The answers stand in the order of `uids`, whose pointers must stay valid until this has
// finished.
asio::awaitable<std::vector<bool>> UserStore::handled_by_push(
    std::vector<std::pair<PullCursor, const std::string*>> uids) {
  std::vector<bool> handled(uids.size(), false);
  // A count of 0 means that no uid is kept and no room reserved, so the usual case needs no lock.
  if (handled_count_.load() == 0) co_return handled;
  auto guard = co_await kv_.lock();
  for (std::size_t i = 0; i < uids.size(); ++i) {
    handled[i] = handled_[index_of(uids[i].first)].contains(*uids[i].second);
  }
  co_return handled;
}

asio::awaitable<bool> UserStore::has_held_pull_message_times() {
  return has_held(nullptr);
}

// The first look at the count avoids the lock when nothing is held; the second, under it, also
// makes sure that the file is open and not another login's.
asio::awaitable<bool> UserStore::has_held(std::shared_ptr<UserLogin> only) {
  if (held_count_.load() == 0) co_return false;
  auto guard = co_await kv_.lock();
  co_return !other_login(only) && holds_for_open_file(*guard);
}

asio::awaitable<bool> UserStore::held_retry_goes_on(bool link_up) {
  return retry_goes_on(nullptr, link_up);
}

asio::awaitable<bool> UserStore::retry_goes_on(std::shared_ptr<UserLogin> only, bool link_up) {
  auto guard = co_await kv_.lock();
  // The claim went with the file of its login (try_open, close).
  if (other_login(only)) co_return false;
  // Checking the holds and giving up the claim are one step under the lock. A failure held before
  // it keeps the retry going, and one held after it finds the claim free and starts a new one.
  retrying_ = link_up && holds_for_open_file(*guard);
  co_return retrying_;
}

asio::awaitable<void> UserStore::end_held_retry() {
  return end_retry(nullptr);
}

asio::awaitable<void> UserStore::end_retry(std::shared_ptr<UserLogin> only) {
  auto guard = co_await kv_.lock();
  // By then the claim may be a later login's, whose retry must not lose it.
  if (other_login(only)) co_return;
  retrying_ = false;
}

// Gives the place lowered by the holds, not the stored cursor: with 500 stored and a failure held
// at 450, the answer is 449.
asio::awaitable<Result<std::int64_t>> UserStore::get_pull_time(std::shared_ptr<UserLogin> only,
                                                               PullCursor cursor) {
  auto guard = co_await kv_.lock();
  if (other_login(only)) co_return std::unexpected(kOtherLogin);
  if (!*guard) co_return std::unexpected(not_opened());
  co_return pull_place(cursor, **guard);
}

asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_send_time() {
  return get_pull_time(nullptr, PullCursor::Send);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_recv_time() {
  return get_pull_time(nullptr, PullCursor::Recv);
}
// Nothing is held below the broadcast cursor, so its stored value is the answer.
asio::awaitable<Result<std::int64_t>> UserStore::get_pull_message_broadcast_time() {
  return get(nullptr, kPullBroadcastTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_conversation_status_sync_time() {
  return get(nullptr, kConvStatusSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_user_setting_sync_time() {
  return get(nullptr, kUserSettingSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::get_connection_last_pong_time() {
  return get(nullptr, kLastPongTime);
}

asio::awaitable<Result<void>> UserStore::set_pull_message_send_time(std::int64_t time) {
  return set(nullptr, kPullSendTime, time);
}
asio::awaitable<Result<void>> UserStore::set_pull_message_recv_time(std::int64_t time) {
  return set(nullptr, kPullRecvTime, time);
}
asio::awaitable<Result<void>> UserStore::set_pull_message_broadcast_time(std::int64_t time) {
  return set(nullptr, kPullBroadcastTime, time);
}
asio::awaitable<Result<void>> UserStore::set_user_setting_sync_time(std::int64_t time) {
  return set(nullptr, kUserSettingSyncTime, time);
}
asio::awaitable<Result<void>> UserStore::set_connection_last_pong_time(std::int64_t time) {
  return set(nullptr, kLastPongTime, time);
}

asio::awaitable<Result<void>> UserStore::set_conversation_status_sync_time(std::int64_t time) {
  return set_sync_time(nullptr, time);
}

// Takes kv_ and then waiting_, in the same order as register_sync_cb(). A registration therefore
// either sees the new time or is in the list taken here, and none is missed.
asio::awaitable<Result<void>> UserStore::set_sync_time(std::shared_ptr<UserLogin> only,
                                                       std::int64_t time) {
  // Declared outside the block so that the callbacks are destroyed after both locks have been
  // released.
  std::vector<SyncTimeCallback> callbacks;
  {
    auto kv = co_await kv_.lock();
    if (other_login(only)) co_return std::unexpected(kOtherLogin);
    if (!*kv) co_return std::unexpected(not_opened());
    // A failed write returns before the list is taken, so the callbacks go on waiting for a time
    // that is stored.
    if (auto written = (*kv)->set_int(kConvStatusSyncTime, time); !written) {
      co_return std::unexpected(EngineError::from(written.error()));
    }
    auto waiting = co_await waiting_.lock();
    callbacks = std::exchange(*waiting, {});
    // Runs with both locks held: a callback must not wait for an operation of this store that
    // needs either of them.
    for (auto& callback : callbacks) callback(time);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> UserStore::register_conv_status_sync_cb(SyncTimeCallback callback,
                                                                      std::int64_t last_sync_time) {
  return register_sync_cb(nullptr, std::move(callback), last_sync_time);
}

// Returns true when the callback was left waiting for the next stored time, and false when it ran
// at once because the stored time differs from `last_sync_time`, in either direction. After an
// error it has not run and will not.
asio::awaitable<Result<bool>> UserStore::register_sync_cb(std::shared_ptr<UserLogin> only,
                                                          SyncTimeCallback callback,
                                                          std::int64_t last_sync_time) {
  // Carried out of the block so that the callback can be dropped after the lock and the right
  // error still be returned.
  bool other = false;
  {
    auto kv = co_await kv_.lock();
    other = other_login(only);
    if (*kv && !other) {
      const std::int64_t stored = (*kv)->get_int(kConvStatusSyncTime).value_or(0);
      if (stored != last_sync_time) {
        callback(stored);
        co_return false;
      }
      auto waiting = co_await waiting_.lock();
      waiting->push_back(std::move(callback));
      co_return true;
    }
  }
  // Dropped outside the lock, like every callback that never runs.
  callback = {};
  if (other) co_return std::unexpected(kOtherLogin);
  co_return std::unexpected(not_opened());
}

// Binds the operations to one login: once it has ended, or another login's file is open, they fail
// with ConnectionClosed instead of touching that file. The store must outlive the returned object
// and the operations started through it.
UserStore::Of UserStore::of(const std::shared_ptr<UserLogin>& login) noexcept {
  return Of(*this, login);
}

asio::awaitable<Result<std::int64_t>> UserStore::Of::get_pull_message_broadcast_time() {
  return store_->get(login_, kPullBroadcastTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::Of::get_conversation_status_sync_time() {
  return store_->get(login_, kConvStatusSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::Of::get_user_setting_sync_time() {
  return store_->get(login_, kUserSettingSyncTime);
}
asio::awaitable<Result<std::int64_t>> UserStore::Of::get_connection_last_pong_time() {
  return store_->get(login_, kLastPongTime);
}
asio::awaitable<Result<void>> UserStore::Of::set_user_setting_sync_time(std::int64_t time) {
  return store_->set(login_, kUserSettingSyncTime, time);
}
asio::awaitable<Result<void>> UserStore::Of::set_connection_last_pong_time(std::int64_t time) {
  return store_->set(login_, kLastPongTime, time);
}
// The holds apply here as in the unbound form, so `moved_to` may be below `time`.
asio::awaitable<Result<bool>> UserStore::Of::raise_pull_message_send_time(std::int64_t time,
                                                                          std::int64_t* moved_to) {
  return store_->raise(login_, kPullSendTime, time, moved_to);
}
asio::awaitable<Result<bool>> UserStore::Of::raise_pull_message_recv_time(std::int64_t time,
                                                                          std::int64_t* moved_to) {
  return store_->raise(login_, kPullRecvTime, time, moved_to);
}
asio::awaitable<Result<bool>> UserStore::Of::raise_pull_message_broadcast_time(
    std::int64_t time, std::int64_t* moved_to) {
  return store_->raise(login_, kPullBroadcastTime, time, moved_to);
}

}  // namespace vlim
