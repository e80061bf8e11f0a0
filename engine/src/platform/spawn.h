#pragma once
// Detached tasks. The rules they follow are at the top of platform/async.h.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "engine/src/platform/async_wait.h"

namespace vlim {

// Writes the error-level developer record of a task that threw.
void log_task_failure(std::string_view task, std::exception_ptr e) noexcept;

// Starts `task` on `ex` without waiting for it; an exception that ends it is
// logged under `name`.
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e, auto&&...) {
    if (e) log_task_failure(name, e);
  });
}

}  // namespace vlim
