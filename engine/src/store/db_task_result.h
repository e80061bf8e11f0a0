#pragma once
// The outcome of a database operation whose blocking task ended without a
// value (it threw instead of returning one): DatabaseThreadError, with its
// error record, given back like any other failure, so the caller still
// reports once instead of losing its job.

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/message/error_record.h"

namespace vlim {

template <class T>
boost::asio::awaitable<Result<T>> or_thread_error(boost::asio::awaitable<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    co_return std::unexpected(
        record_error("vlim::store::db_agent", EngineError::DatabaseThreadError));
  }
}

}  // namespace vlim
