#include "engine/src/store/user_login.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vlim {

bool UserLogin::Send::hand_over() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Ended) return false;
  state_ = State::Handed;
  cut_short_ = nullptr;
  return true;
}

bool UserLogin::Send::ended() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Ended;
}

bool UserLogin::Send::on_end(UniqueFunction<void()> cut_short) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Ended) return false;
  cut_short_ = std::move(cut_short);
  return true;
}

void UserLogin::Send::clear_on_end() {
  UniqueFunction<void()> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  dropped = std::move(cut_short_);
}

UniqueFunction<void()> UserLogin::Send::end() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Preparing) return nullptr;
  state_ = State::Ended;
  return std::move(cut_short_);
}

namespace {

// The next login's number; without a destructor, so the exit handlers leave
// it alone.
constinit std::atomic<std::uint64_t> next_login_number{1};

}  // namespace

UserLogin::UserLogin(std::string user_id)
    : user_id_(std::move(user_id)),
      number_(next_login_number.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<UserLogin::Send> UserLogin::start_send() {
  auto send = std::make_shared<Send>();
  std::lock_guard lock(mutex_);
  if (ended_) {
    send->state_ = Send::State::Ended;
    return send;
  }
  if (sends_.size() >= prune_at_) {
    std::erase_if(sends_, [](const std::weak_ptr<Send>& s) { return s.expired(); });
    // Amortised: a prune per doubling of what stays.
    prune_at_ = std::max<std::size_t>(64, 2 * sends_.size());
  }
  sends_.push_back(send);
  return send;
}

void UserLogin::end() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  end_sends();
}

void UserLogin::end_sends() {
  std::vector<std::weak_ptr<Send>> sends;
  {
    std::lock_guard lock(mutex_);
    sends.swap(sends_);
  }
  for (const auto& weak : sends) {
    auto send = weak.lock();
    if (!send) continue;
    if (auto cut_short = send->end()) cut_short();
  }
}

bool UserLogin::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

boost::asio::awaitable<bool> UserLogin::wait_sends(std::chrono::milliseconds at_most) const {
  return under_way_.wait_idle(at_most);
}

}  // namespace vlim
