/*
 * Keeps at most one current registration per download id and passes pause, cancel and the other
 * operations to the task behind it. Registering yields a Lease: the task takes its control
 * receiver, waits for the earlier holder of the id to end, transfers, then calls settle() to learn
 * whether an operation came first. Entry and Lease share one Control, whose phase decides each
 * such race under the registry's mutex. Releasing the Lease removes the entry and closes its end
 * channel, which lets the next registration of the id go on.
 */
#include "engine/src/network/http/download/download_registry.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "engine/src/platform/race.h"

namespace vlim {

// One registration. Its fields are guarded by the registry's mutex.
struct DownloadRegistry::Control {
  enum class Phase : std::uint8_t {
    Running,   // takes operations
    Stopping,  // an operation reached it (`operation`); it clears up and ends
    Settling,  // its transfer ended and it saves the outcome; takes none
  };
  Phase phase = Phase::Running;
  std::optional<Operation> operation;
  // Filled only for a registration that starts as Running; one made by cancel_or_take starts as
  // Stopping and has no sender here.
  OneShotSender<Operation> sender;
};

struct DownloadRegistry::Entry {
  std::shared_ptr<Control> control;
  // The end of the registration's task, for the next registration of the
  // id to wait on.
  std::shared_ptr<Lease::Ended> ended;
};

struct DownloadRegistry::State {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  // Leases not yet released, under `mu`; `idle` is told when it falls to 0.
  std::size_t leases = 0;
  std::condition_variable idle;

  // A new registration of `unique_id` in `phase`, behind `earlier` (the end
  // of the entry it replaces, if any). Under `mu`.
  Lease add_locked(const std::shared_ptr<State>& self, std::string unique_id, Control::Phase phase,
                   std::optional<Operation> operation, std::shared_ptr<Lease::Ended> earlier) {
    auto [control_tx, control_rx] = make_one_shot<Operation>();
    auto [ended_tx, ended_rx] = make_one_shot<std::monostate>();
    auto control = std::make_shared<Control>();
    control->phase = phase;
    control->operation = operation;
    if (phase == Control::Phase::Running) control->sender = std::move(control_tx);
    // The id is copied here because the Lease takes the original below. A replaced entry goes, but
    // its Lease lives on with its own Control.
    entries.insert_or_assign(unique_id,
                             Entry{control, std::make_shared<Lease::Ended>(std::move(ended_rx))});
    // Counts leases and not entries: after replace() on a running id there is one entry but two
    // leases, and wait_idle must wait for both.
    ++leases;
    return Lease(self, std::move(unique_id), std::move(control), std::move(control_rx),
                 std::move(earlier), std::move(ended_tx));
  }

  // Hands `op` to a running registration. Sending only posts the receiver's
  // wake-up, so it may run under `mu`.
  static bool operate_locked(Control& control, Operation op) {
    if (control.phase != Control::Phase::Running) return false;
    // A receiver that is gone belongs to a task past its race: it will
    // settle without an operation.
    if (!control.sender.send(op)) return false;
    control.phase = Control::Phase::Stopping;
    control.operation = op;
    return true;
  }
};

namespace {

// Taking the shared pointer by value keeps the receiver alive in the coroutine frame while it
// waits.
asio::awaitable<void> wait_ended(std::shared_ptr<OneShotReceiver<std::monostate>> earlier) {
  if (!earlier) co_return;
  // The sender is only ever dropped: Closed is the end.
  const auto got = co_await earlier->async_receive();
  if (!got && got.error() == WaitError::Cancelled) throw_cancelled();
}

}  // namespace

DownloadRegistry::DownloadRegistry() : state_(std::make_shared<State>()) {}

// Fails while the id is Running or Settling. A Stopping one is already on its way out, so the new
// registration takes the id at once and waits for the old task through `earlier`.
Result<DownloadRegistry::Lease> DownloadRegistry::try_register(std::string unique_id) {
  std::lock_guard lock(state_->mu);
  std::shared_ptr<Lease::Ended> earlier;
  if (auto it = state_->entries.find(unique_id); it != state_->entries.end()) {
    if (it->second.control->phase != Control::Phase::Stopping) {
      return std::unexpected(EngineError::DownloadRequestExist);
    }
    earlier = std::move(it->second.ended);
  }
  return state_->add_locked(state_, std::move(unique_id), Control::Phase::Running, std::nullopt,
                            std::move(earlier));
}

// Always succeeds. A running holder is paused by closing its channel instead of sending to it, and
// its settle() then reports Pause; a Settling holder is left to finish, and the new lease waits
// behind it.
DownloadRegistry::Lease DownloadRegistry::replace(std::string unique_id) {
  OneShotSender<Operation> replaced;  // dropped outside the lock: closes its channel
  // Declared after `replaced`, so it is destroyed first and the mutex is free when the old sender
  // closes its channel.
  std::lock_guard lock(state_->mu);
  std::shared_ptr<Lease::Ended> earlier;
  if (auto it = state_->entries.find(unique_id); it != state_->entries.end()) {
    Control& control = *it->second.control;
    if (control.phase == Control::Phase::Running) {
      control.phase = Control::Phase::Stopping;
      control.operation = Operation::Pause;
      replaced = std::move(control.sender);
    }
    earlier = std::move(it->second.ended);
  }
  return state_->add_locked(state_, std::move(unique_id), Control::Phase::Running, std::nullopt,
                            std::move(earlier));
}

// False means that nothing was delivered: the id is unknown, already stopping or settling, or its
// receiver is gone.
bool DownloadRegistry::operate(std::string_view unique_id, Operation op) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(unique_id);
  return it != state_->entries.end() && State::operate_locked(*it->second.control, op);
}

// Empty when a running task accepted the cancel and will clear up itself. Otherwise the caller
// gets a lease that is already Stopping with Cancel, placed behind any earlier holder, so
// contains() is false for it and a later try_register can queue behind it.
std::optional<DownloadRegistry::Lease> DownloadRegistry::cancel_or_take(std::string unique_id) {
  std::lock_guard lock(state_->mu);
  std::shared_ptr<Lease::Ended> earlier;
  if (auto it = state_->entries.find(unique_id); it != state_->entries.end()) {
    if (State::operate_locked(*it->second.control, Operation::Cancel)) return std::nullopt;
    earlier = std::move(it->second.ended);
  }
  return state_->add_locked(state_, std::move(unique_id), Control::Phase::Stopping,
                            Operation::Cancel, std::move(earlier));
}

// Returns once the operations are sent, without waiting for the tasks; wait_idle does that.
void DownloadRegistry::operate_all(Operation op) {
  std::lock_guard lock(state_->mu);
  for (auto& [id, entry] : state_->entries) (void)State::operate_locked(*entry.control, op);
}

// Blocks the calling thread, and returns false if leases remain when the time is up. The predicate
// is checked first, so an idle registry returns at once.
bool DownloadRegistry::wait_idle(std::chrono::milliseconds at_most) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, at_most, [&] { return state_->leases == 0; });
}

// True only in the Running phase, whereas ids() also lists entries that are stopping or settling.
bool DownloadRegistry::contains(std::string_view unique_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(unique_id);
  return it != state_->entries.end() && it->second.control->phase == Control::Phase::Running;
}

std::vector<std::string> DownloadRegistry::ids() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  out.reserve(state_->entries.size());
  for (const auto& [id, entry] : state_->entries) out.push_back(id);
  return out;
}

DownloadRegistry::Lease::Lease(std::shared_ptr<State> state, std::string unique_id,
                               std::shared_ptr<Control> control, ControlReceiver control_rx,
                               std::shared_ptr<Ended> earlier, OneShotSender<std::monostate> ended)
    : state_(std::move(state)),
      unique_id_(std::move(unique_id)),
      control_(std::move(control)),
      control_rx_(std::move(control_rx)),
      earlier_(std::move(earlier)),
      ended_(std::move(ended)) {}

// Moving empties the source's `state_`, which makes release() in its destructor do nothing.
DownloadRegistry::Lease::Lease(Lease&&) noexcept = default;

DownloadRegistry::Lease& DownloadRegistry::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far must be released first; overwriting it would leave its entry in the
    // map and `leases` too high for wait_idle to succeed.
    release();
    state_ = std::move(other.state_);
    unique_id_ = std::move(other.unique_id_);
    control_ = std::move(other.control_);
    control_rx_ = std::move(other.control_rx_);
    earlier_ = std::move(other.earlier_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

DownloadRegistry::Lease::~Lease() {
  release();
}

DownloadRegistry::ControlReceiver DownloadRegistry::Lease::take_control() {
  return std::move(control_rx_);
}

asio::awaitable<void> DownloadRegistry::Lease::earlier_ended() const {
  return wait_ended(earlier_);
}

// Settles the race between the end of the transfer and an operation. If the operation came first
// it is returned and the task must follow it; otherwise the phase becomes Settling and later
// operations are refused while the outcome is saved.
std::optional<DownloadRegistry::Operation> DownloadRegistry::Lease::settle() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (control_->phase == Control::Phase::Stopping) return control_->operation;
  control_->phase = Control::Phase::Settling;
  return std::nullopt;
}

UniqueFunction<void()> DownloadRegistry::Lease::stopper(Operation op) const {
  // Bound to this Control and not to the id, so a late call cannot stop a newer registration of
  // the same id.
  return [state = state_, control = control_, op] {
    if (!state || !control) return;
    std::lock_guard lock(state->mu);
    (void)State::operate_locked(*control, op);
  };
}

void DownloadRegistry::Lease::release() {
  if (!state_) return;
  // Dropped outside the lock: the entry, and the channel nobody operates now.
  std::optional<Entry> removed;
  OneShotSender<Operation> sender;
  std::shared_ptr<Control> control = std::move(control_);
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(unique_id_);
    // After a replacement the entry belongs to the newer lease. If A was replaced by B, A's
    // release finds B's Control here and must leave the entry in place.
    if (it != state_->entries.end() && it->second.control == control) {
      removed.emplace(std::move(it->second));
      state_->entries.erase(it);
    }
    sender = std::move(control->sender);
    if (--state_->leases == 0) state_->idle.notify_all();
  }
  state_.reset();
  earlier_.reset();
  // Dropping the end sender comes last, so a waiting successor resumes only after the entry and
  // the count are settled.
  ended_ = OneShotSender<std::monostate>();
}

}  // namespace vlim
