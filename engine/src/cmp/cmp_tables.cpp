/*
 * Keeps the waiters, requests and reposts of one link, each under the generation of its socket,
 * and times the waiters and requests out. Filing puts an entry in its slot or map and its time-out
 * in one ordered deadline list; taking it out removes both under the same lock. The package loop's
 * end collects what is left of a generation and closes it to further filing. One timer follows the
 * earliest deadline, and its handler takes out what is due, then answers with the lock released.
 */
#include "engine/src/cmp/cmp_tables.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "engine/src/cmp/answer.h"

namespace vlim {

namespace asio = boost::asio;

// Defined here so that the header needs only a forward declaration and no timer include.
struct CmpTables::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// The timer is built from the member tasks_, not the parameter, which has been moved from by then;
// this relies on tasks_ being declared before timer_.
CmpTables::CmpTables(std::weak_ptr<EngineContext> engine, asio::any_io_executor strand,
                     asio::any_io_executor tasks)
    : engine_(std::move(engine)),
      strand_(std::move(strand)),
      tasks_(std::move(tasks)),
      timer_(std::make_unique<Timer>(tasks_)) {}

// Defaulted here, where Timer is complete: the unique_ptr cannot delete it from the header.
CmpTables::~CmpTables() = default;

void CmpTables::expect_login() {
  std::lock_guard lock(mu_);
  login_.bound = true;
}

// Replaces the whole record, so the link becomes bound even if expect_login was not called first.
void CmpTables::set_login(std::shared_ptr<UserLogin> login) {
  std::lock_guard lock(mu_);
  login_ = LinkLogin{.bound = true, .login = std::move(login)};
}

CmpTables::LinkLogin CmpTables::login() const {
  std::lock_guard lock(mu_);
  return login_;
}

std::uint64_t CmpTables::new_generation() {
  std::lock_guard lock(mu_);
  // Incremented before it is returned, so 0 is never a socket's generation; live_ starts at 0 and
  // thus matches no socket until set_live.
  return ++generations_;
}

CmpTables::Ended CmpTables::end_generation(std::uint64_t generation) {
  Ended ended;
  std::vector<Repost> dropped;  // destroyed after the lock
  std::lock_guard lock(mu_);
  // Ids are never removed from this set, so a generation that has ended stays ended. Marking and
  // emptying share one lock: no entry can slip in between them.
  ended_.insert(generation);
  if (connect_ && connect_->generation == generation) {
    deadlines_.erase(connect_->deadline);
    ended.connect.emplace(std::move(connect_->sender));
    connect_.reset();
  }
  if (disconnect_ && disconnect_->generation == generation) {
    deadlines_.erase(disconnect_->deadline);
    ended.disconnect = std::move(disconnect_->request);
    disconnect_.reset();
  }
  // The map has no order, so the ids are collected and sorted first: 300, 7 and 12 are handed back
  // as 7, 12, 300.
  std::vector<std::uint16_t> ids;
  for (const auto& [id, entry] : seq_) {
    if (entry.generation == generation) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    auto it = seq_.find(id);
    deadlines_.erase(it->second.deadline);
    ended.outstanding.push_back(std::move(it->second.request));
    seq_.erase(it);
  }
  // Reposts carry no deadline, so there is nothing to erase from deadlines_ here.
  for (auto it = reposts_.begin(); it != reposts_.end();) {
    if (it->second.generation == generation) {
      dropped.push_back(std::move(it->second.repost));
      it = reposts_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

bool CmpTables::has_ended(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  return ended_.contains(generation);
}

// A false answer stays true for the command loop until it files the id itself, because entries are
// filed only on the strand and other tasks can only take them out.
bool CmpTables::is_outstanding(std::uint16_t message_id) const {
  std::lock_guard lock(mu_);
  return seq_.contains(message_id);
}

void CmpTables::add_deadline_locked(Clock::time_point at, DeadlineKey key,
                                    Deadlines::iterator& out) {
  // The entry keeps this iterator to cancel its own time-out; multimap iterators stay valid while
  // other deadlines come and go.
  out = deadlines_.emplace(at, key);
  // With the timer set for second 10, a deadline at 12 leaves it alone and one at 8 moves it. An
  // idle timer counts as armed at max, so the first deadline arms it.
  if (at < armed_at_) arm_locked(at);
}

bool CmpTables::register_seq(std::uint16_t message_id, std::uint64_t generation,
                             std::unique_ptr<Request>& request, Millis timeout) {
  const auto at = Clock::now() + timeout;
  std::lock_guard lock(mu_);
  // An id is taken whichever generation holds it. Both checks come before the move, so on false
  // the caller still owns the request and must answer it.
  if (ended_.contains(generation) || seq_.contains(message_id)) return false;
  Deadlines::iterator deadline;
  add_deadline_locked(at, {Slot::Seq, message_id}, deadline);
  seq_.emplace(message_id, SeqEntry{generation, std::move(request), deadline});
  return true;
}

std::unique_ptr<Request> CmpTables::take_seq(std::uint16_t message_id, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = seq_.find(message_id);
  if (it == seq_.end() || it->second.generation != generation) return nullptr;
  auto request = std::move(it->second.request);
  // The deadline goes with the entry, since on_timer looks up the entry of a due deadline without
  // checking that it exists. The timer itself is left as it is; an early expiry finds nothing due
  // and arms again.
  deadlines_.erase(it->second.deadline);
  seq_.erase(it);
  return request;
}

CmpTables::ConnectReceiver CmpTables::register_connect(std::uint64_t generation, Millis timeout) {
  auto [tx, rx] = make_one_shot<ConnectResult>();
  const auto at = Clock::now() + timeout;
  // Declared outside the locked block, so a replaced sender is destroyed, and its receiver woken,
  // after the lock is released.
  std::optional<ConnectSender> dropped;
  {
    std::lock_guard lock(mu_);
    if (ended_.contains(generation)) {
      (void)tx.send(std::unexpected(SocketError::SocketClosed));
      // rx is a structured binding, which a return statement does not move by itself.
      return std::move(rx);
    }
    if (connect_) {
      deadlines_.erase(connect_->deadline);
      dropped.emplace(std::move(connect_->sender));
      connect_.reset();
    }
    Deadlines::iterator deadline;
    add_deadline_locked(at, {Slot::Connect, 0}, deadline);
    connect_.emplace(ConnectEntry{generation, std::move(tx), deadline});
  }
  return std::move(rx);
}

std::optional<CmpTables::ConnectSender> CmpTables::take_connect(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!connect_ || connect_->generation != generation) return std::nullopt;
  deadlines_.erase(connect_->deadline);
  std::optional<ConnectSender> sender(std::move(connect_->sender));
  connect_.reset();
  return sender;
}

// A returned request may be the replaced one or the caller's own, and null means neither;
// CmpWorker::disconnect tells the first two apart with has_ended.
std::unique_ptr<Request> CmpTables::register_disconnect(std::uint64_t generation,
                                                        std::unique_ptr<Request> request,
                                                        Millis timeout) {
  const auto at = Clock::now() + timeout;
  std::unique_ptr<Request> replaced;
  {
    std::lock_guard lock(mu_);
    if (ended_.contains(generation)) return request;
    if (disconnect_) {
      deadlines_.erase(disconnect_->deadline);
      replaced = std::move(disconnect_->request);
      disconnect_.reset();
    }
    Deadlines::iterator deadline;
    add_deadline_locked(at, {Slot::Disconnect, 0}, deadline);
    disconnect_.emplace(DisconnectEntry{generation, std::move(request), deadline});
  }
  return replaced;
}

std::unique_ptr<Request> CmpTables::take_disconnect(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!disconnect_ || disconnect_->generation != generation) return nullptr;
  deadlines_.erase(disconnect_->deadline);
  auto request = std::move(disconnect_->request);
  disconnect_.reset();
  return request;
}

void CmpTables::put_repost(std::uint16_t message_id, std::uint64_t generation, Repost repost) {
  std::optional<RepostEntry> replaced;  // destroyed after the lock
  std::lock_guard lock(mu_);
  if (ended_.contains(generation)) return;
  auto it = reposts_.find(message_id);
  if (it == reposts_.end()) {
    reposts_.emplace(message_id, RepostEntry{generation, std::move(repost)});
    return;
  }
  // Moved out first: assigning over the entry directly would destroy the old message under the
  // lock.
  replaced.emplace(std::move(it->second));
  it->second = RepostEntry{generation, std::move(repost)};
}

std::optional<CmpTables::Repost> CmpTables::take_repost(std::uint16_t message_id,
                                                        std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = reposts_.find(message_id);
  if (it == reposts_.end() || it->second.generation != generation) return std::nullopt;
  std::optional<Repost> repost(std::move(it->second.repost));
  reposts_.erase(it);
  return repost;
}

void CmpTables::arm_locked(Clock::time_point at) {
  // Moving the deadline cancels the wait in progress; its handler sees
  // operation_aborted and leaves the work to this one. The timer is only
  // touched under the mutex, from whichever thread files or expires an
  // entry; its handlers are posted, never run in here.
  armed_at_ = at;
  timer_->timer.expires_at(at);
  // The handler holds only a weak reference, so a pending wait does not keep the tables alive.
  // weak_from_this needs them to be owned by a shared_ptr already.
  timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

// May run with nothing due, when the entry it was armed for has been taken or the deadline moved
// after the handler was queued; it therefore goes by the clock, not by the fact that it fired.
void CmpTables::on_timer() {
  std::vector<std::unique_ptr<Request>> expired;
  std::optional<ConnectSender> connect;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // With deadlines at seconds 5, 8 and 12 and the clock at 8, the first two are taken and the
    // timer is armed for 12.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const DeadlineKey key = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      switch (key.slot) {
        case Slot::Seq: {
          // The lookup cannot miss: an entry and its deadline are filed and removed together under
          // mu_.
          auto it = seq_.find(key.message_id);
          expired.push_back(std::move(it->second.request));
          seq_.erase(it);
          break;
        }
        case Slot::Connect:
          // One optional is enough, as replacing a connect waiter also erases its deadline,
          // leaving at most one in the list.
          connect.emplace(std::move(connect_->sender));
          connect_.reset();
          break;
        case Slot::Disconnect:
          expired.push_back(std::move(disconnect_->request));
          disconnect_.reset();
          break;
      }
    }
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    // Stays at max when no deadline is left, so that the next one filed arms the timer again.
    armed_at_ = next;
    if (next != Clock::time_point::max()) arm_locked(next);
  }
  // The walk may have stopped waiting already; the value is then dropped.
  if (connect) (void)connect->send(std::unexpected(SocketError::SocketRecvTimeout));
  auto engine = engine_.lock();
  for (auto& request : expired) {
    spawn_answer(tasks_, engine, std::move(request), EngineError::SocketRecvTimeout);
  }
}

}  // namespace vlim
