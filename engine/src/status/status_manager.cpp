#include "engine/src/status/status_manager.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dev_log.h"

namespace vlim {
namespace {

constexpr std::string_view kTarget = "vlim::status::status_manager";
constexpr std::string_view kAnswerTimeout = "get_message_searchable_word callback timeout";
constexpr std::string_view kLateAnswer = "get_message_searchable_word callback send error";

}  // namespace

StatusManager::StatusManager(Millis searchable_words_answer)
    : searchable_words_answer_(searchable_words_answer),
      connection_status_listener_(std::make_shared<ConnectionStatusListenerSlot>()),
      connection_status_(ConnectionStatus::idle()),
      app_state_(AppState::Foreground) {}

asio::awaitable<void> StatusManager::set_connection_status_listener(
    std::optional<ConnectionStatusListener> listener) {
  std::optional<ConnectionStatusListener> previous;
  {
    auto guard = co_await connection_status_listener_->lock();
    previous = std::exchange(*guard, std::move(listener));
  }
}

asio::awaitable<ConnectionStatus> StatusManager::get_connection_status() {
  auto guard = co_await connection_status_.lock();
  co_return *guard;
}

asio::awaitable<AppState> StatusManager::get_app_state() {
  auto guard = co_await app_state_.read();
  co_return *guard;
}

asio::awaitable<std::optional<std::string>> StatusManager::get_message_searchable_word(
    std::string_view object_name, std::string_view content) {
  auto guard = co_await message_searchable_words_callback_listener_.read();
  if (!*guard) co_return std::nullopt;

  auto [sender, receiver] = make_one_shot<std::string>();
  (**guard)(std::string(object_name), std::string(content),
            TextReply(std::move(sender), kTarget, kLateAnswer));

  // The receive is bound to this task's executor: its completion must run on
  // the engine's runtime, never on a thread that could outlive it. A one-shot
  // receive cannot lose a value to the time-out: the sender or the
  // cancellation claims the waiter, never both.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, searchable_words_answer_);
  auto [order, answer, timer_error] =
      co_await asio::experimental::make_parallel_group(
          receiver.async_receive(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An answer that arrived together with the time-out is still taken.
  if (answer) co_return std::move(*answer);
  const bool timed_out = order[0] == 1 && !timer_error;
  if (timed_out) {
    common::dev_log::write(common::dev_log::Level::Error, kTarget, kAnswerTimeout);
  }
  co_return std::nullopt;
}

}  // namespace vlim
