#pragma once
// WorkCount: how many pieces of some work are under way, and a wait, from a
// coroutine, until none is. A piece is a Ticket held from its start to its
// end, wherever it is dropped (any thread).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vlim {

class WorkCount {
  struct State;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class WorkCount;
    explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  WorkCount();

  // One piece more, until the ticket goes.
  [[nodiscard]] Ticket start();
  // Whether no ticket is held now.
  [[nodiscard]] bool idle() const;
  // Returns once no ticket is held, or after `at_most`; false then.
  boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds at_most) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vlim
