#pragma once
// Detached tasks. The rules they follow are at the top of platform/async.h.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vlim {

namespace asio = boost::asio;

// Writes the error-level developer record of a task that threw.
void log_task_failure(std::string_view task, std::exception_ptr e) noexcept;

namespace detail {

// Compiled once (spawn.cpp), whatever the task's type and executor.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

template <class T>
asio::awaitable<void> discard_result(asio::awaitable<T> task) {
  (void)co_await std::move(task);
}

}  // namespace detail

// `ex` without the strands wrapped around it.
[[nodiscard]] asio::any_io_executor context_executor(const asio::any_io_executor& ex);

// Starts `task` on `ex` without waiting for it; an exception that ends it is
// logged under `name`.
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string_view name) {
  if constexpr (std::is_void_v<T>) {
    detail::spawn_detached(ex, std::move(task), std::string(name));
  } else {
    detail::spawn_detached(ex, detail::discard_result(std::move(task)), std::string(name));
  }
}

}  // namespace vlim
