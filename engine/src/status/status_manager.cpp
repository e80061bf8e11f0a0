/*
 * Implements the registry's setters and getters and the two questions the engine puts to the host.
 * A question takes the slot's permit, makes a one-shot channel, gives the sending end to the host
 * inside a TextReply and waits a limited time on the receiving end. Every outcome other than an
 * answer becomes an empty optional, so callers cannot tell a missing listener from a silent host.
 */
#include "engine/src/status/status_manager.h"

#include <boost/asio/deferred.hpp>

#include "common/dev_log.h"
#include "engine/src/platform/race.h"
#include "engine/src/status/sight_compress.h"

namespace vlim {
namespace {

constexpr std::string_view kStatusManagerTarget = "vlim::status::status_manager";
constexpr std::string_view kAnswerTimeout = "get_message_searchable_word callback timeout";
constexpr std::string_view kLateAnswer = "get_message_searchable_word callback send error";

// The host's answer through a reply, awaited at most `wait`. A one-shot
// receive cannot lose a value to the time-out: the sender or the cancellation
// claims the waiter, never both; an answer that arrives together with the
// time-out is still taken.
asio::awaitable<std::expected<std::string, WaitError>> wait_for_reply(
    OneShotReceiver<std::string> receiver, Millis wait) {
  // The receiver is a parameter kept in this coroutine's frame, so it outlives the deferred
  // operation, which starts only once the time-out helper launches it.
  auto receive = receiver.async_receive(asio::deferred);
  co_return co_await with_timeout(std::move(receive), wait);
}

}  // namespace

StatusManager::StatusManager(Millis searchable_words_answer)
    : searchable_words_answer_(searchable_words_answer),
      connection_status_listener_(std::make_shared<ConnectionStatusListenerSlot>()),
      connection_status_(ConnectionStatus::idle()),
      app_state_(AppState::Foreground) {}

// Each generated setter is a plain function that passes on the slot's awaitable, so the listener
// is swapped only when the caller awaits the result.
#define VLIM_STATUS_SLOT_DEFINE(name, signature)            \
  asio::awaitable<void> StatusManager::set_##name(          \
      std::optional<ListenerSlot<signature>::Listener> l) { \
    return name##_.set(std::move(l));                       \
  }
VLIM_STATUS_LISTENER_SLOTS(VLIM_STATUS_SLOT_DEFINE)
#undef VLIM_STATUS_SLOT_DEFINE

asio::awaitable<void> StatusManager::set_connection_status_listener(
    std::optional<ConnectionStatusListener> listener) {
  return connection_status_listener_->set(std::move(listener));
}

asio::awaitable<ConnectionStatus> StatusManager::get_connection_status() {
  auto guard = co_await connection_status_.lock();
  co_return *guard;
}

asio::awaitable<AppState> StatusManager::get_app_state() {
  auto guard = co_await app_state_.read();
  co_return *guard;
}

// Both views are read after the first suspension, so the text behind them must stay valid until
// the callback has been given its own copies.
asio::awaitable<std::optional<std::string>> StatusManager::get_message_searchable_word(
    std::string_view object_name, std::string_view content) {
  auto guard = co_await message_searchable_words_callback_listener_.read();
  if (!*guard) co_return std::nullopt;

  auto [sender, receiver] = make_one_shot<std::string>();
  (**guard)(std::string(object_name), std::string(content),
            TextReply(std::move(sender), kStatusManagerTarget, kLateAnswer));

  auto answer = co_await wait_for_reply(std::move(receiver), searchable_words_answer_);
  if (answer) co_return std::move(*answer);
  // A reply released unanswered also ends here, with another error value, and leaves no record.
  if (answer.error() == WaitError::TimedOut) {
    common::dev_log::write(common::dev_log::Level::Error, kStatusManagerTarget, kAnswerTimeout);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> compress_sight_with_host(
    StatusManager& status, std::uint32_t width, std::uint32_t height, std::string path, Millis wait,
    UniqueFunction<void()> on_late) {
  auto guard = co_await status.get_sight_compress_callback_listener_lock();
  if (!*guard) co_return std::nullopt;
  auto [sender, receiver] = make_one_shot<std::string>();
  (**guard)(width, height, std::move(path), TextReply(std::move(sender), std::move(on_late)));
  // The wait starts when the callback has returned; an answer given inside
  // the callback is already there.
  auto answer = co_await wait_for_reply(std::move(receiver), wait);
  // A time-out is not recorded here; an answer that comes after it shows itself through on_late.
  if (answer) co_return std::move(*answer);
  co_return std::nullopt;
}

}  // namespace vlim
