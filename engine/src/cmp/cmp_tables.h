#pragma once
// The tables of one link (one connection attempt's worker): the connect
// waiter, the disconnect waiter, the outstanding requests and the reposted
// messages waiting for their acknowledgement. They are shared
// by the command loop, which files entries, and the package loops, which
// take them out when answers arrive or their socket ends.
//
// Every entry belongs to the generation of the socket it was filed for (a
// connect walk may try several sockets, each with its own reader and package
// loop). A package loop takes only entries of its own generation, so the
// loop of an abandoned socket never settles the waiters or requests of the
// socket that replaced it.
//
// Entries are filed on the link's strand; any task may take entries out. A
// short std::mutex guards the moves and the tables' one deadline timer; no
// handler ever runs under it: what is taken out is answered by the caller
// afterwards (a replaced or dropped repost is destroyed after the lock is
// released). The timer's handler runs on the task executor, not on the
// strand: a strand kept busy by a stream of commands must not hold time-outs
// back. A request filed here is answered
// exactly once: by the answer that takes it, by its time-out
// (SocketRecvTimeout), or by the end of its generation's package loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/src/network/socket/socket_error.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/vmsp/message/message_box.h"
#include "engine/src/vmsp/package/connect_ack.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class EngineContext;
class UserLogin;

class CmpTables : public std::enable_shared_from_this<CmpTables> {
 public:
  // What the connect walk waits for: the server's ConnectAck, or why none
  // will come (SocketRecvTimeout, SocketClosed).
  using ConnectResult = std::expected<VmspConnectAck, SocketError>;
  using ConnectSender = OneShotSender<ConnectResult>;
  using ConnectReceiver = OneShotReceiver<ConnectResult>;

  // One of the account's own messages, pushed by the server from another
  // device, kept until the server acknowledges it with its final UID and
  // time.
  struct Repost {
    MessageBox message;
    // Set unless the message was already stored before the repost came:
    // the acknowledgement then passes it on and may delete its row.
    bool not_duplicate = true;
  };

  // What a generation's end hands back to be settled. Its reposts are
  // dropped without any further step.
  struct Ended {
    std::optional<ConnectSender> connect;
    std::unique_ptr<Request> disconnect;
    std::vector<std::unique_ptr<Request>> outstanding;  // in message-id order
  };

  // Time-outs answer requests in tasks on `tasks`, where the timer runs.
  // Made with std::make_shared.
  CmpTables(std::weak_ptr<EngineContext> engine, boost::asio::any_io_executor strand,
            boost::asio::any_io_executor tasks);
  ~CmpTables();
  CmpTables(const CmpTables&) = delete;
  CmpTables& operator=(const CmpTables&) = delete;

  [[nodiscard]] const boost::asio::any_io_executor& strand() const noexcept { return strand_; }
  [[nodiscard]] const boost::asio::any_io_executor& tasks() const noexcept { return tasks_; }

  // The generation of a newly connected socket: 1, 2, ...
  [[nodiscard]] std::uint64_t new_generation();
  // Marks `generation` ended (its package loop is done) and takes out every
  // entry filed for it. Nothing can be filed for it afterwards.
  [[nodiscard]] Ended end_generation(std::uint64_t generation);
  [[nodiscard]] bool has_ended(std::uint64_t generation) const;
  // The generation whose Connect the server answered: the link's socket. Its
  // package loop alone may change the connection status.
  void set_live(std::uint64_t generation) noexcept { live_.store(generation); }
  [[nodiscard]] bool is_live(std::uint64_t generation) const noexcept {
    return live_.load() == generation;
  }

  // Outstanding requests, by 16-bit message id.
  [[nodiscard]] bool is_outstanding(std::uint16_t message_id) const;
  // Files `request` (moved from only on success); after `timeout` without
  // an answer it is answered SocketRecvTimeout. False when `generation` has
  // ended or `message_id` is taken. Strand only.
  [[nodiscard]] bool register_seq(std::uint16_t message_id, std::uint64_t generation,
                                  std::unique_ptr<Request>& request, Millis timeout);
  // The request filed under `message_id` for `generation`, out of the table;
  // null when there is none (answered, timed out, never filed, or another
  // generation's).
  [[nodiscard]] std::unique_ptr<Request> take_seq(std::uint16_t message_id,
                                                  std::uint64_t generation);

  // The connect waiter: one slot. Registering drops a waiter still there
  // (its receiver sees the channel closed); after `timeout` the waiter
  // receives SocketRecvTimeout. A generation that has ended gets a waiter
  // that receives SocketClosed at once. Strand only.
  [[nodiscard]] ConnectReceiver register_connect(std::uint64_t generation, Millis timeout);
  [[nodiscard]] std::optional<ConnectSender> take_connect(std::uint64_t generation);

  // The disconnect waiter: one slot, holding the request of a client
  // Disconnect until the server answers; after `timeout` it is answered
  // SocketRecvTimeout. Gives back the request it replaced, or `request`
  // itself when `generation` has ended. Strand only.
  [[nodiscard]] std::unique_ptr<Request> register_disconnect(std::uint64_t generation,
                                                             std::unique_ptr<Request> request,
                                                             Millis timeout);
  [[nodiscard]] std::unique_ptr<Request> take_disconnect(std::uint64_t generation);

  // When a package loop of this link last took a package from its socket:
  // proof that the link is alive, even while the package loop is too busy
  // to reach a ping's answer. The epoch of the steady clock when none came.
  void note_package_read() noexcept {
    last_read_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  }
  [[nodiscard]] std::chrono::steady_clock::time_point last_package_read() const noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_read_.load(std::memory_order_relaxed)));
  }

  // The login the link belongs to. A link a connect makes is bound from its
  // making (expect_login) and takes the login that its Connect's answer
  // opens the user's files in (set_login): what it hands on before that, or
  // once that login has ended, writes nothing (the login's next pull brings
  // it again). Only a link made outside a connect (a test's) is unbound:
  // what it hands on goes to the login whose files are open then.
  struct LinkLogin {
    bool bound = false;
    // Null while a bound link's login has not begun.
    std::shared_ptr<UserLogin> login;
  };
  void expect_login();
  void set_login(std::shared_ptr<UserLogin> login);
  [[nodiscard]] LinkLogin login() const;

  // Reposts, by 16-bit message id. Filing replaces (and drops) an entry
  // under the same id; nothing is filed for a generation that has ended.
  void put_repost(std::uint16_t message_id, std::uint64_t generation, Repost repost);
  // The repost filed under `message_id` for `generation`, out of the table.
  [[nodiscard]] std::optional<Repost> take_repost(std::uint16_t message_id,
                                                  std::uint64_t generation);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Slot : std::uint8_t { Seq, Connect, Disconnect };
  struct DeadlineKey {
    Slot slot;
    std::uint16_t message_id;
  };
  using Deadlines = std::multimap<Clock::time_point, DeadlineKey>;
  struct SeqEntry {
    std::uint64_t generation;
    std::unique_ptr<Request> request;
    Deadlines::iterator deadline;
  };
  struct ConnectEntry {
    std::uint64_t generation;
    ConnectSender sender;
    Deadlines::iterator deadline;
  };
  struct DisconnectEntry {
    std::uint64_t generation;
    std::unique_ptr<Request> request;
    Deadlines::iterator deadline;
  };
  struct RepostEntry {
    std::uint64_t generation;
    Repost repost;
  };
  struct Timer;

  // Under mu_: files a deadline, moving the timer earlier when it is.
  void add_deadline_locked(Clock::time_point at, DeadlineKey key, Deadlines::iterator& out);
  // Under mu_: the timer's next expiry.
  void arm_locked(Clock::time_point at);
  void on_timer();

  const std::weak_ptr<EngineContext> engine_;
  const boost::asio::any_io_executor strand_;
  const boost::asio::any_io_executor tasks_;
  std::unique_ptr<Timer> timer_;  // under mu_

  std::atomic<std::uint64_t> live_{0};
  std::atomic<std::chrono::steady_clock::rep> last_read_{0};
  mutable std::mutex mu_;
  std::uint64_t generations_ = 0;
  std::unordered_set<std::uint64_t> ended_;
  std::unordered_map<std::uint16_t, SeqEntry> seq_;
  std::optional<ConnectEntry> connect_;
  std::optional<DisconnectEntry> disconnect_;
  std::unordered_map<std::uint16_t, RepostEntry> reposts_;
  LinkLogin login_;
  Deadlines deadlines_;
  Clock::time_point armed_at_ = Clock::time_point::max();
};

// The reposts of one socket's package loop: its link's table, seen through
// the socket's generation. Cheap to copy; handed to the push handlers.
class RepostCache {
 public:
  RepostCache(std::shared_ptr<CmpTables> tables, std::uint64_t generation)
      : tables_(std::move(tables)), generation_(generation) {}

  void insert(std::uint16_t message_id, CmpTables::Repost repost) {
    tables_->put_repost(message_id, generation_, std::move(repost));
  }
  [[nodiscard]] std::optional<CmpTables::Repost> take(std::uint16_t message_id) {
    return tables_->take_repost(message_id, generation_);
  }
  // The login of the socket's link (CmpTables::login); unbound without one.
  [[nodiscard]] CmpTables::LinkLogin link_login() const {
    return tables_ ? tables_->login() : CmpTables::LinkLogin{};
  }

 private:
  std::shared_ptr<CmpTables> tables_;
  std::uint64_t generation_;
};

}  // namespace vlim
