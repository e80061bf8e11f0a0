#pragma once
// The connected user's "user.kv": the sync cursors of the pulls and the time
// of the last pong, plus callbacks waiting for the next conversation-status
// sync time. Open only while a user is connected; every operation on a closed
// store fails with KvStoreNotOpened (and an error record).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/sql/write_failures.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/storage/kvdb/kv_pickle.h"
#include "engine/src/store/handled_pushes.h"

namespace vlim {

class UserLogin;
struct MessageBox;

class UserStore {
 public:
  // Called once with a conversation-status sync time.
  using SyncTimeCallback = UniqueFunction<void(std::int64_t)>;

  UserStore() = default;
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Opens "user.kv" in the user's folder, replacing any file open before,
  // as the file of `login` (none: a file of no login).
  asio::awaitable<Result<void>> try_open(const std::filesystem::path& user_folder,
                                         std::shared_ptr<UserLogin> login = nullptr);
  // Closing drops the client, with any change a full disk kept from the
  // file (the file keeps the cursors it had: the next pull asks from
  // there), and the waiting callbacks, which belong to this user's sync
  // time.
  asio::awaitable<void> close();

  // The pull cursors of the user's own messages and of received ones.
  enum class PullCursor : std::uint8_t { Send, Recv };
  [[nodiscard]] static PullCursor cursor_of(const MessageBox& message) noexcept;

  // The time a pull asks from: the stored cursor, or just below the earliest
  // held message (hold_pull_message_time) or pull page (start_pull,
  // hold_next_pull_page) when that is lower.
  asio::awaitable<Result<std::int64_t>> get_pull_message_send_time();
  asio::awaitable<Result<std::int64_t>> get_pull_message_recv_time();
  // The stored value; 0 when absent or not an integer.
  asio::awaitable<Result<std::int64_t>> get_pull_message_broadcast_time();
  asio::awaitable<Result<std::int64_t>> get_conversation_status_sync_time();
  asio::awaitable<Result<std::int64_t>> get_user_setting_sync_time();
  asio::awaitable<Result<std::int64_t>> get_connection_last_pong_time();

  // Stored as given; callers decide whether a cursor may move backwards.
  // A value the file cannot take (a full disk) is kept in memory, where the
  // getters see it, and goes to the file with its next write that works;
  // the write's error is still given (as by the raise_ functions).
  asio::awaitable<Result<void>> set_pull_message_send_time(std::int64_t time);
  asio::awaitable<Result<void>> set_pull_message_recv_time(std::int64_t time);
  asio::awaitable<Result<void>> set_pull_message_broadcast_time(std::int64_t time);
  asio::awaitable<Result<void>> set_user_setting_sync_time(std::int64_t time);
  asio::awaitable<Result<void>> set_connection_last_pong_time(std::int64_t time);

  // Moves a pull cursor forward to `time`, never backwards, in one step
  // under the store's lock (a realtime message and a pull answer may move it
  // at the same time). The send and receive cursors go no further than just
  // below their earliest held message or pull page; a time they were kept
  // from is remembered for catch_up_pull_message_time. True when the cursor
  // moved; the time it moved to is then in `*moved_to` when given.
  asio::awaitable<Result<bool>> raise_pull_message_send_time(std::int64_t time,
                                                             std::int64_t* moved_to = nullptr);
  asio::awaitable<Result<bool>> raise_pull_message_recv_time(std::int64_t time,
                                                             std::int64_t* moved_to = nullptr);
  asio::awaitable<Result<bool>> raise_pull_message_broadcast_time(std::int64_t time,
                                                                  std::int64_t* moved_to = nullptr);

  // A message the server delivered, sent at `time`, that could not be
  // stored: until a pull has brought it (release_pull_message_times), the
  // cursor no longer passes it, in memory and in the file, and pulls ask
  // from just below it, so the next pull (also one after a restart) brings
  // it. A hold belongs to the user whose file is open, or else to the user
  // whose file was open last (a push of that user's link handled after the
  // file closed), or, before any file was open, to the first user whose file
  // opens (a push that came before its user's files opened): only that
  // user's file ever sees it. close() lets the holds go, the file keeping
  // the cursor below them; opening another user's file lets them go too.
  // True when the caller is to start the retry of pulls for held messages
  // (a file is open and none runs): it is claimed for the caller then.
  asio::awaitable<bool> hold_pull_message_time(PullCursor cursor, std::int64_t time);
  // The send and receive times a pull asks from (as the getters above give
  // them), read in one step; with `hold`, each cursor's pull page is held
  // just above the time read as well, so that realtime messages move
  // neither past where the pull's pages start until a page brings what
  // follows. A pull page is no store failure: it starts no retry.
  struct PullStart {
    std::int64_t send_time = 0;
    std::int64_t recv_time = 0;
  };
  asio::awaitable<Result<PullStart>> start_pull(bool hold);
  // The next page of a chain brings what follows these times: held as
  // start_pull holds the first.
  asio::awaitable<void> hold_next_pull_page(std::int64_t send_after, std::int64_t recv_after);
  // A stored pull page brought every message of the cursor sent after
  // `after` up to `up_to`: the holds and pull pages in between are let go.
  // Only this lets a pull page go (a pull that failed keeps its place for
  // the next pull), besides closing the files.
  asio::awaitable<void> release_pull_message_times(PullCursor cursor, std::int64_t after,
                                                   std::int64_t up_to);
  // The last page of a chain is stored: the cursor moves on to the newest
  // time that realtime messages, acknowledgements and pages stored
  // meanwhile wanted it at (the holds kept it below them), so that the next
  // pull does not bring them again. Still no further than just below what
  // is held. As raise_pull_message_send_time gives it.
  asio::awaitable<Result<bool>> catch_up_pull_message_time(PullCursor cursor,
                                                           std::int64_t* moved_to = nullptr);
  // Whether a message of the open file's user waits for a pull to bring it.
  asio::awaitable<bool> has_held_pull_message_times();
  // Whether the claimed retry of pulls for held messages goes on: a file is
  // open, messages are held for its user and `link_up`. When it does not,
  // the retry has ended in the same step, so that a message held meanwhile
  // claims a new one (the next connect's pull brings what is held while no
  // link is up).
  asio::awaitable<bool> held_retry_goes_on(bool link_up);
  // The failures to store what pulls brought, reported once when they start
  // and once when storing works again; closing the files, or opening
  // another user's, ends a stretch of them unreported.
  [[nodiscard]] common::sql::WriteFailures& pull_store_failures() noexcept {
    return pull_store_failures_;
  }
  // The claimed retry cannot run (no runtime): it has ended.
  asio::awaitable<void> end_held_retry();

  // The most uids pass_push keeps, for both cursors together (some 200
  // bytes each): far more than a pull refused for minutes sees pushed.
  static constexpr std::size_t kHandledPushLimit = 20'000;
  // Room for the uid of one handled push, taken from the limit before the
  // push is stored and given back when it goes unless pass_push kept the
  // uid in it. Empty when the limit is reached. Taken without a lock.
  class HandledPushRoom {
   public:
    HandledPushRoom() = default;
    HandledPushRoom(HandledPushRoom&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)) {}
    HandledPushRoom& operator=(HandledPushRoom&&) = delete;
    ~HandledPushRoom();
    explicit operator bool() const noexcept { return store_ != nullptr; }

   private:
    friend class UserStore;
    explicit HandledPushRoom(UserStore* store) noexcept : store_(store) {}
    UserStore* store_ = nullptr;
  };
  [[nodiscard]] HandledPushRoom reserve_handled_push() noexcept;
  // What pass_push did.
  struct PushPassed {
    // Whether the cursor moved (to `moved_to`), as the raise_ functions
    // give it; false when it was not to move.
    Result<bool> moved = false;
    std::int64_t moved_to = 0;
    // Whether the uid is kept: give_back_handled_push lets it go.
    bool kept = false;
    // Whether its handling is held: end_push_handling ends it.
    bool handling = false;
  };
  // A pushed message of the cursor's timeline, with server uid `uid`, sent
  // at `time`, is stored (when its kind is) and about to be handed to the
  // command handling or the host; `login` is the number of the login it came
  // in (UserLogin::number). Nothing at all (nothing moved, nothing kept)
  // once that login has ended or its file is not the open one: that login's
  // next pull brings the push. In one step under the store's lock: with
  // `move_cursor` (the offline pull is over) the cursor moves on to `time`
  // as raise_pull_message_send_time moves it; then, while a pull of the
  // cursor would still bring it again (it is sent after the place pulls ask
  // from: a pull refused, failed or on its way, a held message, the offline
  // pull not over), its uid is kept in `room` until that place passes it, so
  // that the page that brings it again (handled_by_push) neither handles a
  // command twice nor brings back what the host deleted. Kept only while
  // the open file is that of `login`: closing the file, or opening
  // another's (the same user's next login too), lets them go; a push of a
  // login whose file is closed or replaced keeps nothing (no pull of that
  // login is to come). Where the cursor passes the push, which is nearly
  // always, nothing is kept and the step costs what moving the cursor does.
  // With `handling` (a command about to be handled, with a room for its
  // uid) and the cursor below `time` in the open file of `login`, its
  // handling is held in the same step, before the cursor would move: until
  // end_push_handling, no cursor passes it (pulls ask from below it, as for
  // a held message), the cursor does not move to it yet, and its uid is
  // kept, so that a page coming meanwhile does not handle it too.
  // `uid` is the caller's, which awaits the step.
  asio::awaitable<PushPassed> pass_push(std::uint64_t login, HandledPushRoom room,
                                        PullCursor cursor, std::int64_t time,
                                        const std::string& uid, bool move_cursor,
                                        bool handling = false);
  // The handling of a push whose uid pass_push kept, and whose handling it
  // did not hold, failed: the uid goes, so that the page that brings the
  // push again handles it. Nothing when the open file is not that of
  // `login`.
  asio::awaitable<void> give_back_handled_push(std::uint64_t login, PullCursor cursor,
                                               std::string uid);
  // What end_push_handling did.
  struct PushHandled {
    // As PushPassed gives it for the cursor's catch-up.
    Result<bool> moved = false;
    std::int64_t moved_to = 0;
    // The caller is to start the retry of pulls for held messages (as
    // hold_pull_message_time gives it).
    bool start_retry = false;
  };
  // The handling of a push that pass_push held (PushPassed::handling) has
  // ended, in one step. It took effect, or can never take effect
  // (`failed` false): its uid stays kept as pass_push left it, and the
  // cursor catches up as catch_up_pull_message_time moves it. It failed
  // for a cause that may pass: the uid goes when pass_push kept it (`kept`),
  // and the push is held for a pull as hold_pull_message_time holds it, so
  // the pull that brings it again handles it once. Nothing when the open
  // file is not that of `login` (the login ended: its file kept the cursor
  // below the push).
  asio::awaitable<PushHandled> end_push_handling(std::uint64_t login, PullCursor cursor,
                                                 std::int64_t time, std::string uid, bool kept,
                                                 bool failed);
  // What a push does when no room is left for its uid.
  enum class NoRoom : std::uint8_t {
    // No pull brings it again: handled now.
    Handle,
    // A pull would bring it again: it is left to that pull (the caller holds
    // it for one, hold_pull_message_time), which handles it once.
    LeaveToPull,
    // As LeaveToPull, the first push left since a uid was last kept: told.
    LeaveToPullAndTell,
  };
  // Handle for a push of a login whose file is not the open one.
  asio::awaitable<NoRoom> no_room_for_handled_push(std::uint64_t login, PullCursor cursor,
                                                   std::int64_t time);
  // For each of `uids` (of pulled messages, with their cursors) whether a
  // push handled it (pass_push), or a page that a pull brings again
  // (settle_page).
  asio::awaitable<std::vector<bool>> handled_by_push(
      std::vector<std::pair<PullCursor, const std::string*>> uids);
  // Tests lower the limit.
  void set_handled_push_limit(std::size_t limit) noexcept { handled_limit_ = limit; }

  // What a stored page did not apply, and what it did, for settle_page.
  struct PageRange {
    std::int64_t after = 0;
    std::int64_t up_to = 0;
  };
  struct UnappliedCommand {
    PullCursor cursor = PullCursor::Recv;
    std::int64_t time = 0;
    std::string uid;
    // Its handling with the page failed for a cause that may pass; else
    // the page left it to a push that was handling it (handled_by_push).
    bool failed = false;
  };
  struct AppliedMessage {
    PullCursor cursor = PullCursor::Recv;
    std::int64_t time = 0;
    // The caller's, which awaits the step.
    const std::string* uid = nullptr;
  };

  // Stores the sync time and, once it is stored, runs every waiting callback
  // with it, in registration order, while the store is still locked (so a
  // callback must not wait for anything). Failures are logged and returned.
  asio::awaitable<Result<void>> set_conversation_status_sync_time(std::int64_t time);

  // Runs `callback` with the stored sync time at once when that time differs
  // from `last_sync_time` (a server that refused `last_sync_time` holds
  // another one); when it is equal, the callback waits for the next stored
  // sync time and this gives true. KvStoreNotOpened (with its record), and
  // the callback dropped, while no file is open.
  asio::awaitable<Result<bool>> register_conv_status_sync_cb(SyncTimeCallback callback,
                                                             std::int64_t last_sync_time);

  // Drops every waiting callback (the connection left Connected, or the user
  // changes); they are destroyed outside the store's locks.
  asio::awaitable<void> drop_conv_status_sync_cbs();

  // The file as one login has it: the operations of the same names, acting
  // only while the open file is that login's (try_open). Once it is not (the
  // login ended: the file closed, or another login's opened), they read and
  // write nothing: ConnectionClosed where they give a result, false where
  // they tell, nothing at all otherwise; so no answer or push of an ended
  // login raises, holds or lets go another's cursors. For no login (a test's
  // request, answered without a link) they act on whichever file is open.
  // A small value: the store outlives it.
  class Of {
   public:
    asio::awaitable<Result<std::int64_t>> get_pull_message_send_time() {
      return store_->get_pull_time(login_, PullCursor::Send);
    }
    asio::awaitable<Result<std::int64_t>> get_pull_message_recv_time() {
      return store_->get_pull_time(login_, PullCursor::Recv);
    }
    asio::awaitable<Result<std::int64_t>> get_pull_message_broadcast_time();
    asio::awaitable<Result<std::int64_t>> get_conversation_status_sync_time();
    asio::awaitable<Result<std::int64_t>> get_user_setting_sync_time();
    asio::awaitable<Result<std::int64_t>> get_connection_last_pong_time();
    asio::awaitable<Result<void>> set_user_setting_sync_time(std::int64_t time);
    asio::awaitable<Result<void>> set_connection_last_pong_time(std::int64_t time);
    asio::awaitable<Result<bool>> raise_pull_message_send_time(std::int64_t time,
                                                               std::int64_t* moved_to = nullptr);
    asio::awaitable<Result<bool>> raise_pull_message_recv_time(std::int64_t time,
                                                               std::int64_t* moved_to = nullptr);
    asio::awaitable<Result<bool>> raise_pull_message_broadcast_time(
        std::int64_t time, std::int64_t* moved_to = nullptr);
    asio::awaitable<bool> hold_pull_message_time(PullCursor cursor, std::int64_t time) {
      return store_->hold(login_, cursor, time);
    }
    asio::awaitable<Result<PullStart>> start_pull(bool hold) {
      return store_->start_pull_of(login_, hold);
    }
    asio::awaitable<void> hold_next_pull_page(std::int64_t send_after, std::int64_t recv_after) {
      return store_->hold_next_page(login_, send_after, recv_after);
    }
    asio::awaitable<void> release_pull_message_times(PullCursor cursor, std::int64_t after,
                                                     std::int64_t up_to) {
      return store_->release(login_, cursor, after, up_to);
    }
    // A stored page brought every message of each cursor (indexed by
    // PullCursor) in its range: in one step, release_pull_message_times of
    // both ranges; then each of `unapplied` is held for a pull as
    // hold_pull_message_time holds it: one whose handling failed here, and
    // one left to a push whose handling has failed since (its uid went
    // while its cursor stayed below it); then the uids of `applied` that a
    // pull would still bring again (a hold stays below them) are kept, as
    // pass_push keeps a push's, so that the pull does not apply them twice
    // (past the limit of uids kept, they are not). True when the caller is
    // to start the retry of pulls for held messages.
    asio::awaitable<bool> settle_page(std::array<PageRange, 2> ranges,
                                      std::vector<UnappliedCommand> unapplied,
                                      std::vector<AppliedMessage> applied) {
      return store_->settle(login_, ranges, std::move(unapplied), std::move(applied));
    }
    asio::awaitable<Result<bool>> catch_up_pull_message_time(PullCursor cursor,
                                                             std::int64_t* moved_to = nullptr) {
      return store_->catch_up(login_, cursor, moved_to);
    }
    asio::awaitable<bool> has_held_pull_message_times() { return store_->has_held(login_); }
    asio::awaitable<bool> held_retry_goes_on(bool link_up) {
      return store_->retry_goes_on(login_, link_up);
    }
    asio::awaitable<void> end_held_retry() { return store_->end_retry(login_); }
    asio::awaitable<Result<void>> set_conversation_status_sync_time(std::int64_t time) {
      return store_->set_sync_time(login_, time);
    }
    asio::awaitable<Result<bool>> register_conv_status_sync_cb(SyncTimeCallback callback,
                                                               std::int64_t last_sync_time) {
      return store_->register_sync_cb(login_, std::move(callback), last_sync_time);
    }

   private:
    friend class UserStore;
    Of(UserStore& store, std::shared_ptr<UserLogin> login) noexcept
        : store_(&store), login_(std::move(login)) {}
    UserStore* store_;
    std::shared_ptr<UserLogin> login_;
  };
  [[nodiscard]] Of of(const std::shared_ptr<UserLogin>& login) noexcept;

 private:
  // Whether the open file is that of the login numbered `login` (0 for a
  // file opened for no login) and that login lasts (under kv_'s lock).
  [[nodiscard]] bool open_for(std::uint64_t login) const noexcept;
  // Whether `only` names a login that has ended, or whose file is not the
  // open one; for no login (a test's), none is (under kv_'s lock). A file
  // opened for no login is anybody's.
  [[nodiscard]] bool other_login(const std::shared_ptr<UserLogin>& only) const noexcept;
  asio::awaitable<Result<std::int64_t>> get(std::shared_ptr<UserLogin> only, std::string_view key);
  asio::awaitable<Result<void>> set(std::shared_ptr<UserLogin> only, std::string_view key,
                                    std::int64_t value);
  asio::awaitable<Result<bool>> raise(std::shared_ptr<UserLogin> only, std::string_view key,
                                      std::int64_t value, std::int64_t* moved_to = nullptr);
  asio::awaitable<Result<bool>> catch_up(std::shared_ptr<UserLogin> only, PullCursor cursor,
                                         std::int64_t* moved_to);
  asio::awaitable<bool> hold(std::shared_ptr<UserLogin> only, PullCursor cursor, std::int64_t time);
  asio::awaitable<Result<PullStart>> start_pull_of(std::shared_ptr<UserLogin> only, bool hold);
  asio::awaitable<void> hold_next_page(std::shared_ptr<UserLogin> only, std::int64_t send_after,
                                       std::int64_t recv_after);
  asio::awaitable<void> release(std::shared_ptr<UserLogin> only, PullCursor cursor,
                                std::int64_t after, std::int64_t up_to);
  asio::awaitable<bool> settle(std::shared_ptr<UserLogin> only, std::array<PageRange, 2> ranges,
                               std::vector<UnappliedCommand> unapplied,
                               std::vector<AppliedMessage> applied);
  // Holds `time` of the cursor for a pull; true when that claims the retry
  // (under kv_'s lock).
  bool hold_in(const std::optional<KvPickle>& kv, PullCursor cursor, std::int64_t time);
  asio::awaitable<bool> has_held(std::shared_ptr<UserLogin> only);
  asio::awaitable<bool> retry_goes_on(std::shared_ptr<UserLogin> only, bool link_up);
  asio::awaitable<void> end_retry(std::shared_ptr<UserLogin> only);
  asio::awaitable<Result<void>> set_sync_time(std::shared_ptr<UserLogin> only, std::int64_t time);
  asio::awaitable<Result<bool>> register_sync_cb(std::shared_ptr<UserLogin> only,
                                                 SyncTimeCallback callback,
                                                 std::int64_t last_sync_time);
  // raise() of the open file `kv` (under kv_'s lock).
  Result<bool> raise_in(KvPickle& kv, std::string_view key, std::int64_t value,
                        std::int64_t* moved_to);
  asio::awaitable<Result<std::int64_t>> get_pull_time(std::shared_ptr<UserLogin> only,
                                                      PullCursor cursor);

  // Whether messages are held for the open file's user (under kv_'s lock).
  [[nodiscard]] bool holds_for_open_file(const std::optional<KvPickle>& kv) const noexcept;
  // The latest time a cursor may take (under kv_'s lock).
  [[nodiscard]] std::int64_t below_holds(PullCursor cursor, std::int64_t time) const;
  // Lets every hold of the cursors, and the uids of handled pushes, go
  // (under kv_'s lock).
  void clear_holds() noexcept;
  // Lets the uids of handled pushes, and the holds of pushes being handled,
  // go (under kv_'s lock).
  void clear_handled() noexcept;
  // Where a pull of the cursor asks from, as get_pull_message_send_time
  // gives it (under kv_'s lock).
  [[nodiscard]] std::int64_t pull_place(PullCursor cursor, const KvPickle& kv) const;
  // Lets go of the cursor's handled pushes that pulls no longer bring
  // (under kv_'s lock).
  void let_go_handled(PullCursor cursor, const KvPickle& kv);

  AsyncMutex<std::optional<KvPickle>> kv_;
  // Used only under kv_'s lock: the send times of held messages per cursor
  // (indexed by PullCursor), and the file of the user they belong to: the
  // one open, or else the one open last (empty before any was open).
  std::array<std::set<std::int64_t>, 2> held_;
  std::filesystem::path held_for_;
  // The number of the login the open file belongs to, 0 for none (under
  // kv_'s lock).
  std::uint64_t login_ = 0;
  // That login, whose end (UserLogin::has_ended) ends its file's writes at
  // the moment it ends its database's (under kv_'s lock).
  std::shared_ptr<UserLogin> owner_;
  // Under kv_'s lock, per cursor: where the pages of pulls on their way
  // start (times just above those they asked from), and the newest time a
  // hold kept the cursor from (0 when none).
  std::array<std::set<std::int64_t>, 2> pull_pages_;
  std::array<std::int64_t, 2> kept_from_{};
  // Under kv_'s lock, per cursor: the send times of pushed commands being
  // handled (pass_push), of the open file's login. Only their handling's
  // end lets them go, never a page: a page that comes meanwhile skips the
  // command, whose handling may still fail. A push is handled in its
  // link's reading loop, which reads no answer meanwhile: a chain of pages
  // asks at most once from below one.
  std::array<std::multiset<std::int64_t>, 2> handling_;
  // Whether the retry of pulls for held messages runs (under kv_'s lock).
  bool retrying_ = false;
  // Under kv_'s lock, per cursor: the handled pushes (and messages of pages)
  // a pull would bring again; whether a push left to a pull for want of
  // room was told.
  std::array<HandledPushes, 2> handled_;
  bool left_told_ = false;
  // Their number with the rooms taken for more, readable without the lock:
  // rooms are taken without it, and a page that finds none spares itself
  // the look-up.
  std::atomic<std::size_t> handled_count_{0};
  std::atomic<std::size_t> handled_limit_{kHandledPushLimit};
  // The number of held times, readable without the lock: a push that finds
  // none spares itself the lock.
  std::atomic<std::size_t> held_count_{0};
  AsyncMutex<std::vector<SyncTimeCallback>> waiting_;
  common::sql::WriteFailures pull_store_failures_;
};

}  // namespace vlim
