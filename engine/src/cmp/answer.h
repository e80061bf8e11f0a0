#pragma once
// Handing a request its one answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/vmsp/request/request.h"

namespace vlim {

class EngineContext;

// What a request hears when the link can no longer carry it: ConnectionClosed,
// or EngineDropped once the engine is ending (its stop let the link go), so
// that a caller tells the engine's end from a lost link.
[[nodiscard]] EngineError closed_status(const EngineContext* engine) noexcept;

// Awaits the request's handler with the answer, then releases the request.
// A null request is no error (nothing to answer).
boost::asio::awaitable<void> answer_request(std::shared_ptr<EngineContext> engine,
                                            std::unique_ptr<Request> request, EngineError status,
                                            std::int64_t time = 0,
                                            std::vector<std::uint8_t> data = {},
                                            std::optional<std::vector<std::uint8_t>> body = {});

// The same as a task of its own on `ex`, for code that must not wait for a
// handler (a handler may queue new work on the very loop that answers it).
// Without an engine (it is being destroyed) the request is answered
// EngineDropped, with no engine for its handler.
void spawn_answer(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineContext> engine,
                  std::unique_ptr<Request> request, EngineError status, std::int64_t time = 0,
                  std::vector<std::uint8_t> data = {},
                  std::optional<std::vector<std::uint8_t>> body = {});

}  // namespace vlim
