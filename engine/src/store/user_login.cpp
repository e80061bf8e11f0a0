#include "engine/src/store/user_login.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/src/store/unprepared_send.h"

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

bool UserLogin::Send::begin_preparing() {
  std::shared_ptr<UnpreparedSend> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (state_ == State::Ended) return false;
  dropped = std::move(unprepared_);
  return true;
}

UserLogin::Send::Ending UserLogin::Send::end() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Preparing) return {};
  state_ = State::Ended;
  return {std::move(cut_short_), std::move(unprepared_)};
}

bool UserLogin::Burned::contains(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  return uids_.contains(uid);
}

bool UserLogin::Burned::insert(const std::string& uid) {
  std::lock_guard lock(mutex_);
  return uids_.insert(uid).second;
}

void UserLogin::Burned::erase(const std::string& uid) {
  std::lock_guard lock(mutex_);
  uids_.erase(uid);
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

bool UserLogin::keep_unprepared(Send& send, std::shared_ptr<UnpreparedSend> row) {
  // The login's lock, then the send's: end_sends() never holds the send's
  // while it takes the login's.
  std::lock_guard lock(mutex_);
  {
    std::lock_guard send_lock(send.mutex_);
    if (send.state_ != Send::State::Ended) {
      send.unprepared_ = std::move(row);
      return true;
    }
  }
  unprepared_.push_back(std::move(row));
  return false;
}

std::vector<std::shared_ptr<UnpreparedSend>> UserLogin::take_unprepared() {
  std::lock_guard lock(mutex_);
  return std::exchange(unprepared_, {});
}

UserLogin::EndWatch& UserLogin::EndWatch::operator=(EndWatch&& other) noexcept {
  if (this != &other) {
    EndWatch dropped(std::move(*this));
    login_ = std::move(other.login_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

UserLogin::EndWatch::~EndWatch() {
  if (!login_ || key_ == 0) return;
  UniqueFunction<void()> dropped;  // released outside the lock
  std::lock_guard lock(login_->mutex_);
  if (auto it = login_->watches_.find(key_); it != login_->watches_.end()) {
    dropped = std::move(it->second);
    login_->watches_.erase(it);
  }
}

UserLogin::EndWatch UserLogin::watch_end(const std::shared_ptr<UserLogin>& login,
                                         UniqueFunction<void()> cut) {
  if (!login) return {};
  {
    std::lock_guard lock(login->mutex_);
    if (!login->ended_) {
      const std::uint64_t key = login->next_watch_++;
      login->watches_.emplace(key, std::move(cut));
      return EndWatch(login, key);
    }
  }
  if (cut) cut();
  return {};
}

void UserLogin::end() {
  std::map<std::uint64_t, UniqueFunction<void()>> watches;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    files_->cut();
    watches.swap(watches_);
  }
  end_sends();
  for (auto& [key, cut] : watches) {
    if (cut) cut();
  }
}

void UserLogin::end_sends() {
  std::vector<std::weak_ptr<Send>> sends;
  {
    std::lock_guard lock(mutex_);
    sends.swap(sends_);
  }
  // Every send ends before any cut runs: a cut lets the send it ends give
  // up its turn, and the send that takes it must find itself ended too.
  // The rows of the sends not prepared yet are with the login before any
  // of them hears its end, so that whoever stores them finds them all.
  std::vector<UniqueFunction<void()>> cuts;
  std::vector<std::shared_ptr<UnpreparedSend>> rows;
  for (const auto& weak : sends) {
    auto send = weak.lock();
    if (!send) continue;
    auto ending = send->end();
    if (ending.cut_short) cuts.push_back(std::move(ending.cut_short));
    if (ending.unprepared) rows.push_back(std::move(ending.unprepared));
  }
  if (!rows.empty()) {
    std::lock_guard lock(mutex_);
    for (auto& row : rows) unprepared_.push_back(std::move(row));
  }
  for (auto& cut_short : cuts) cut_short();
}

std::uint64_t UserLogin::Pull::link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

void UserLogin::Pull::leave_link() {
  std::lock_guard lock(link_mutex_);
  link_ = 0;
  offline_finished = false;
}

void UserLogin::Pull::take_link() {
  std::lock_guard lock(link_mutex_);
  link_ = ++links_taken_;
  offline_finished = false;
}

bool UserLogin::Pull::finish(std::uint64_t link) {
  std::lock_guard lock(link_mutex_);
  if (link == 0 || link != link_) return false;
  return !offline_finished.exchange(true);
}

boost::asio::awaitable<bool> UserLogin::wait_sends(std::chrono::milliseconds at_most) const {
  return under_way_.wait_idle(at_most);
}

}  // namespace vlim
