#include "engine/src/cmp/answer.h"

#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"

namespace vlim {

EngineError closed_status(const EngineContext* engine) noexcept {
  if (engine == nullptr || engine->connect_context().is_ending()) return EngineError::EngineDropped;
  return EngineError::ConnectionClosed;
}

boost::asio::awaitable<void> answer_request(std::shared_ptr<EngineContext> engine,
                                            std::unique_ptr<Request> request, EngineError status,
                                            std::int64_t time, std::vector<std::uint8_t> data,
                                            std::optional<std::vector<std::uint8_t>> body) {
  if (!request) co_return;
  // An answer that comes once its login has ended is no longer that login's
  // to write: its handler hears that the login's link is gone, with nothing
  // to write, whatever the server said.
  if (status != EngineError::EngineDropped && request->of_ended_login() &&
      !request->answered_after_its_login()) {
    status = closed_status(engine.get());
    time = 0;
    data.clear();
    body.reset();
  }
  co_await request->deal_with_response(std::move(engine), status, time, std::move(data),
                                       std::move(body));
}

void spawn_answer(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineContext> engine,
                  std::unique_ptr<Request> request, EngineError status, std::int64_t time,
                  std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) {
  if (!request) return;
  // The request still gets its one answer; its handler sees no engine.
  if (!engine) status = EngineError::EngineDropped;
  spawn(ex,
        answer_request(std::move(engine), std::move(request), status, time, std::move(data),
                       std::move(body)),
        "answer_request");
}

}  // namespace vlim
