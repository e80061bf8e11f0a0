/*
 * Keeps one user's live link and lets a cancel, logout or disconnect reach the connects it is
 * meant for. Two counters do that: cancels are compared with the ticket a connect took, and
 * connects are numbered as generations, of which a logout records the newest as ended. Both change
 * only under an async lock, with atomics for reads that must not wait. The link sits behind a
 * reader-writer lock, and a leaving one outlasts release_connection_context until
 * release_connection_context_of matches its agent.
 */
#include "engine/src/engine_context/connect_context.h"

#include <utility>

namespace vlim {

ConnectionContext::ConnectionContext(std::shared_ptr<PingAgent> ping_agent,
                                     std::shared_ptr<CmpAgent> cmp_agent)
    : ping_agent_(std::move(ping_agent)), cmp_agent_(std::move(cmp_agent)) {}

ConnectionContext::ConnectionContext(ConnectionContext&& other) noexcept
    : ping_agent_(std::move(other.ping_agent_)),
      cmp_agent_(std::move(other.cmp_agent_)),
      last_message_id_(other.last_message_id()),
      leaving_(std::move(other.leaving_)) {}

std::uint16_t ConnectionContext::next_message_id() const noexcept {
  // The sum is an int cut back to 16 bits: at 65535 this draw gives 0 and leaves the counter at 0,
  // so the second draw gives 1. If another task draws in between, it gets 1 and this one gets 2.
  std::uint16_t id = static_cast<std::uint16_t>(last_message_id_.fetch_add(1) + 1);
  // 0 is never an id: the draw that wraps to it takes the next value.
  if (id == 0) id = static_cast<std::uint16_t>(last_message_id_.fetch_add(1) + 1);
  return id;
}

ConnectContext::ConnectContext()
    : connection_context_(std::make_shared<LinkLock>()),
      connect_cancel_tx_(std::make_shared<CancelSlot>()),
      connect_cancels_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      navi_request_cancel_tx_(std::make_shared<CancelSlot>()),
      connect_generation_lock_(std::make_shared<AsyncMutex<std::uint64_t>>(std::uint64_t{0})),
      connect_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      ended_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      connecting_lock_(std::make_shared<AsyncMutex<>>()),
      cached_token_(std::make_shared<AsyncMutex<std::optional<std::string>>>()),
      ending_(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<AsyncMutexGuard<>> ConnectContext::acquire_connecting_lock() {
  co_return co_await connecting_lock_->lock();
}

asio::awaitable<std::optional<std::string>> ConnectContext::get_cached_token() {
  auto guard = co_await cached_token_->lock();
  co_return *guard;
}

asio::awaitable<void> ConnectContext::set_cached_token(std::string token) {
  auto guard = co_await cached_token_->lock();
  *guard = std::move(token);
}

asio::awaitable<void> ConnectContext::clear_cache_token() {
  auto guard = co_await cached_token_->lock();
  guard->reset();
}

asio::awaitable<void> ConnectContext::fire(CancelSlot& slot) {
  auto guard = co_await slot.lock();
  // The exchange empties the slot under the lock, so a second call finds nothing and a sender is
  // fired at most once.
  if (auto sender = std::exchange(*guard, std::nullopt)) {
    // A receiver that is gone already is no error.
    (void)sender->send(std::monostate{});
  }
}

asio::awaitable<void> ConnectContext::arm(CancelSlot& slot, CancelSender sender) {
  auto guard = co_await slot.lock();
  *guard = std::move(sender);
}

std::uint64_t ConnectContext::connect_ticket() const noexcept {
  return connect_cancels_->load();
}

asio::awaitable<void> ConnectContext::cancel_connect() {
  auto guard = co_await connect_cancel_tx_->lock();
  // Counted under the same lock that set_connect_cancel_tx compares under, so no cancel falls
  // between the two: either the sender is already stored and fires here, or its ticket no longer
  // matches. With ticket 3 taken, this makes the count 4 and the later arming returns false.
  connect_cancels_->fetch_add(1);
  if (auto sender = std::exchange(*guard, std::nullopt)) (void)sender->send(std::monostate{});
}

asio::awaitable<void> ConnectContext::cancel_navi_request() {
  return fire(*navi_request_cancel_tx_);
}

asio::awaitable<bool> ConnectContext::set_connect_cancel_tx(CancelSender sender,
                                                            std::uint64_t ticket) {
  auto guard = co_await connect_cancel_tx_->lock();
  if (connect_cancels_->load() != ticket) co_return false;
  *guard = std::move(sender);
  co_return true;
}

asio::awaitable<void> ConnectContext::set_navi_request_cancel_tx(CancelSender sender) {
  return arm(*navi_request_cancel_tx_, std::move(sender));
}

std::uint64_t ConnectContext::connect_generation() const noexcept {
  return connect_generation_->load();
}

asio::awaitable<std::uint64_t> ConnectContext::begin_connect_generation() {
  auto guard = co_await connect_generation_lock_->lock();
  connect_generation_->store(++*guard);
  co_return *guard;
}

asio::awaitable<std::optional<AsyncMutexGuard<std::uint64_t>>>
ConnectContext::hold_connect_generation(std::uint64_t generation) {
  auto guard = co_await connect_generation_lock_->lock();
  if (*guard != generation) co_return std::nullopt;
  // Moving the guard out hands the lock to the caller; begin_connect_generation and end_connects
  // wait until it is dropped.
  co_return std::move(guard);
}

asio::awaitable<void> ConnectContext::end_connects() {
  {
    // The inner scope ends this lock before cancel_connect waits for the slot's lock.
    auto guard = co_await connect_generation_lock_->lock();
    ended_generation_->store(*guard);
  }
  co_await cancel_connect();
}

bool ConnectContext::is_generation_ended(std::uint64_t generation) const noexcept {
  const std::uint64_t ended = ended_generation_->load();
  // Without the test for 0, generation 0 would count as ended before any logout. With 3 recorded,
  // generations 2 and 3 are ended and 4 is not.
  return ended != 0 && generation <= ended;
}

asio::awaitable<std::optional<AsyncMutexGuard<std::uint64_t>>>
ConnectContext::hold_unended_generation(std::uint64_t generation) {
  auto guard = co_await connect_generation_lock_->lock();
  // Unlike in hold_connect_generation, a newer connect does not matter here. The answer holds as
  // long as the guard does, since end_connects needs this lock to record an end.
  if (is_generation_ended(generation)) co_return std::nullopt;
  co_return std::move(guard);
}

asio::awaitable<ConnectContext::LinkLock::ReadGuard> ConnectContext::connection_context() {
  co_return co_await connection_context_->read();
}

asio::awaitable<void> ConnectContext::set_connection_context(ConnectionContext context) {
  auto guard = co_await connection_context_->write();
  guard->reset();
  guard->emplace(std::move(context));
}

asio::awaitable<void> ConnectContext::release_connection_context() {
  auto guard = co_await connection_context_->write();
  if (guard->has_value() && (*guard)->is_leaving()) co_return;
  guard->reset();
}

asio::awaitable<void> ConnectContext::release_connection_context_of(std::weak_ptr<CmpAgent> link) {
  // Owning the agent for the whole call keeps its address from being reused, so the pointer
  // comparison cannot match a newer link.
  const auto agent = link.lock();
  if (!agent) co_return;  // that link has gone already
  auto guard = co_await connection_context_->write();
  if (guard->has_value() && (*guard)->cmp_agent() == agent) guard->reset();
}

asio::awaitable<void> ConnectContext::hand_to_its_end(std::weak_ptr<CmpAgent> link) {
  const auto agent = link.lock();
  if (!agent) co_return;
  std::shared_ptr<PingAgent> ping;  // its worker ends once this goes, outside the lock
  auto guard = co_await connection_context_->write();
  if (!guard->has_value() || (*guard)->cmp_agent() != agent || (*guard)->is_leaving()) co_return;
  (*guard)->leaving_.emplace(leaving_links_.start());
  // Leaves ping_agent() null, which tell_ping_worker takes as nobody to notify; cmp_agent_ stays,
  // so the link can still be matched at its end.
  ping = std::move((*guard)->ping_agent_);
}

asio::awaitable<bool> ConnectContext::wait_leaving_links(Millis at_most) const {
  return leaving_links_.wait_idle(at_most);
}

}  // namespace vlim
