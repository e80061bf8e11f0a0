#pragma once
// One login of a user: from the open of the user's database to the logout
// (or close) that leaves it. Work asked for in a login carries it and acts
// only on that login's link and files: a send is counted in its login from
// its prologue to its result, goes out only while its login lasts, and
// writes its outcome only to the database it was stored in. A logout ends
// every send of the login not yet handed to the link, cutting short what it
// waits for (its upload), and the close of the login's files waits only for
// the login's own sends.
//
// The answers to the requests asked in the login, the pushes of its links
// and the pull state they share are the login's too: they write only while
// it lasts, and only to its files (DbAgent::of, UserStore::of).
//
// A later login, of the same user or another, is another object: nothing of
// one is found, written or waited for through the other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/sql/cut.h"
#include "engine/src/platform/async_mutex.h"
#include "engine/src/platform/unique_function.h"
#include "engine/src/platform/work_count.h"

namespace vlim {

struct UnpreparedSend;

class UserLogin {
 public:
  // Where one send of the login stands: being prepared (waiting for its
  // turn, stored, uploading), handed to the link, or ended by the logout
  // before it was handed over. Safe from any thread.
  class Send {
   public:
    Send() = default;
    Send(const Send&) = delete;
    Send& operator=(const Send&) = delete;

    // The send goes to the link now; false, and nothing may go out, when
    // the logout ended it first.
    [[nodiscard]] bool hand_over();
    // Whether the logout ended the send before it was handed to the link.
    [[nodiscard]] bool ended() const;
    // What the logout runs to cut the send's wait short (the cancel of its
    // upload), once, outside every lock; replaces an earlier one. False, and
    // nothing kept, once the send has ended.
    [[nodiscard]] bool on_end(UniqueFunction<void()> cut_short);
    // The wait is over: nothing to cut short any more.
    void clear_on_end();
    // The send's turn has come and its preparation begins: the row kept for
    // the logout (UserLogin::keep_unprepared) is the send's own to store
    // from here on. False when the logout ended the send first: its row is
    // the logout's then.
    [[nodiscard]] bool begin_preparing();

   private:
    friend class UserLogin;
    enum class State : std::uint8_t { Preparing, Handed, Ended };
    struct Ending {
      UniqueFunction<void()> cut_short;
      std::shared_ptr<UnpreparedSend> unprepared;
    };
    // Preparing becomes Ended; what to run then and the row to store, each
    // possibly empty.
    Ending end();

    mutable std::mutex mutex_;
    State state_ = State::Preparing;
    UniqueFunction<void()> cut_short_;
    // Kept until the preparation begins.
    std::shared_ptr<UnpreparedSend> unprepared_;
  };

  // Where the offline pull of the login's current link stands. Single
  // words, the last writer wins, except that only a page of the current
  // link finishes the pull (finish); safe from any thread.
  struct Pull {
    // The link's offline pull has brought everything: from here on its
    // realtime messages and send acknowledgements move the cursors. Cleared
    // at each connect attempt of the login (leave_link).
    std::atomic<bool> offline_finished{false};
    // A pull is on its way (one at a time).
    std::atomic<bool> pulling{false};
    // The newest notice time that came while a pull was on its way: the
    // pull asks for more while its pages end below it.
    std::atomic<std::int64_t> max_ntf_time{0};
    // Held by one page of a chain from its decoding to its report, so that
    // pages are stored and reported in the order of the chain.
    AsyncMutex<> page_lock;

    // The link a page asked now is of; 0 while none is (leave_link).
    [[nodiscard]] std::uint64_t link() const;
    // A connect attempt of the login begins: the offline pull is unfinished,
    // and no page asked so far, or before the new link takes the login
    // (take_link), may finish it: the new link drops what it brings until
    // then, and only a page asked afterwards is sure to bring that again.
    void leave_link();
    // The Connect's answer bound the login to the new link: pages asked from
    // here on are that link's.
    void take_link();
    // A page asked on `link` ended the offline pull: marks it finished. True
    // when this call did; false when it was already, or when `link` is not
    // the login's link any more.
    [[nodiscard]] bool finish(std::uint64_t link);

   private:
    mutable std::mutex link_mutex_;
    // Under link_mutex_: the current link (the one the login began with is
    // 1) and the last one taken.
    std::uint64_t link_ = 1;
    std::uint64_t links_taken_ = 1;
  };

  // The uids of the messages burned in this login, one short text each,
  // kept for as long as this object lives: a countdown resumed from a copy
  // read before the delete neither counts the message nor burns it again. A
  // later login, of the same user or another, keeps its own. Safe from any
  // thread; its lock is held for one look-up or change.
  class Burned {
   public:
    [[nodiscard]] bool contains(const std::string& uid) const;
    // False when `uid` was kept already.
    [[nodiscard]] bool insert(const std::string& uid);
    // A burn whose delete failed: the next load of the message burns it.
    void erase(const std::string& uid);

   private:
    mutable std::mutex mutex_;
    std::set<std::string> uids_;
  };

  // Work of the login's own that its end cuts short (a download under
  // way): the cut runs once, outside every lock, on the thread that ends
  // the login, unless the watch was dropped first; at once, on this thread,
  // when the login has ended already. A cut may still run while its watch
  // is being dropped: it owns what it touches.
  class EndWatch {
   public:
    EndWatch() = default;
    EndWatch(EndWatch&& other) noexcept
        : login_(std::move(other.login_)), key_(std::exchange(other.key_, 0)) {}
    EndWatch& operator=(EndWatch&& other) noexcept;
    ~EndWatch();

   private:
    friend class UserLogin;
    EndWatch(std::shared_ptr<UserLogin> login, std::uint64_t key) noexcept
        : login_(std::move(login)), key_(key) {}
    std::shared_ptr<UserLogin> login_;
    std::uint64_t key_ = 0;  // 0: nothing watched
  };
  // Null `login`: nothing is watched and `cut` never runs.
  [[nodiscard]] static EndWatch watch_end(const std::shared_ptr<UserLogin>& login,
                                          UniqueFunction<void()> cut);

  explicit UserLogin(std::string user_id);
  UserLogin(const UserLogin&) = delete;
  UserLogin& operator=(const UserLogin&) = delete;

  [[nodiscard]] const std::string& user_id() const noexcept { return user_id_; }
  // A number no other login of the process has (never 0): what tells this
  // login where a shared pointer cannot be taken without a lock.
  [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
  [[nodiscard]] Pull& pull() noexcept { return pull_; }
  [[nodiscard]] Burned& burned() noexcept { return burned_; }

  // A send asked for in this login; already ended when the login has.
  [[nodiscard]] std::shared_ptr<Send> start_send();
  // Counts a send of this login until the ticket goes.
  [[nodiscard]] WorkCount::Ticket count_send() { return under_way_.start(); }
  // `send` (of this login) leaves `row` with the login until its
  // preparation begins: should the logout end it first, the row joins those
  // the logout stores (take_unprepared). False when the send has ended
  // already: the row has joined them now, and the caller has them stored.
  [[nodiscard]] bool keep_unprepared(Send& send, std::shared_ptr<UnpreparedSend> row);
  // The rows of the sends ended before their preparation, each taken once,
  // by whoever stores them (DbAgent::store_unprepared).
  [[nodiscard]] std::vector<std::shared_ptr<UnpreparedSend>> take_unprepared();

  // The logout, at one moment for all the login's files: from here on
  // nothing of the login is written to its database, its key/value file or
  // the state kept for it in memory (has_ended() tells each of them), and a
  // statement of it that runs now is cut (files_cut()). Then every send not
  // handed to the link yet ends (what each asked to be cut short runs now),
  // every later one starts ended, and the work it watches is cut.
  void end();
  // The engine ends: the login's files end as with end(), its running
  // statements cut, but its sends and watched work are left to the engine's
  // own end, which tells them so.
  void end_files() noexcept { files_->cut(); }
  // What cuts the login's statements (DbAgent::of) short at its end.
  [[nodiscard]] std::shared_ptr<const common::sql::Cut> files_cut() const noexcept {
    return files_;
  }
  // The logout's first step, before it changes the connection status (which
  // makes the link refuse what a send would still ask, an upload's signing):
  // every send not handed to the link yet ends, as with end(), so that each
  // is the logout's cut however long the rest of the logout takes; the
  // login itself lasts until end().
  void end_sends();
  // Whether the login's files have ended (end(), end_files()). Lock-free.
  [[nodiscard]] bool has_ended() const noexcept { return files_->is_cut(); }

  // Whether no send of this login is counted now; a wait until none is, or
  // `at_most` (false then).
  [[nodiscard]] bool sends_idle() const { return under_way_.idle(); }
  boost::asio::awaitable<bool> wait_sends(std::chrono::milliseconds at_most) const;

 private:
  const std::string user_id_;
  const std::uint64_t number_;
  // The one moment the login's files end, read by every write of the login.
  const std::shared_ptr<common::sql::Cut> files_ = std::make_shared<common::sql::Cut>();
  mutable std::mutex mutex_;
  // end() ran (under mutex_): no send starts live.
  bool ended_ = false;
  // The sends not yet known to be gone; pruned as it grows.
  std::vector<std::weak_ptr<Send>> sends_;
  std::size_t prune_at_ = 64;
  // The rows of ended sends not stored yet (under mutex_).
  std::vector<std::shared_ptr<UnpreparedSend>> unprepared_;
  // What end() cuts short, by watch key.
  std::map<std::uint64_t, UniqueFunction<void()>> watches_;
  std::uint64_t next_watch_ = 1;
  WorkCount under_way_;
  Pull pull_;
  Burned burned_;
};

}  // namespace vlim
