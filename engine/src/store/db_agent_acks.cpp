// The acknowledgements of sends whose write failed, kept until they are
// stored (DbAgent::store_send_ack).

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/platform/ticker.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/store/db_agent.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

void record_kept(const EngineContext& engine, std::string_view what, const SendAck& ack) {
  engine.logger->warn("P-send_ack_kept-S",
                      logging::Logger::create_log_content(
                          "description|message_id|msg_uid",
                          {std::string(what), std::to_string(ack.message_id), ack.msg_uid}),
                      0, logging::log_location());
}

}  // namespace

struct DbAgent::KeptAcks {
  mutable std::mutex mutex;
  std::vector<SendAck> acks;
  bool retrying = false;

  // A newer acknowledgement of the same row replaces the kept one.
  void keep(SendAck ack) {
    std::lock_guard lock(mutex);
    keep_locked(std::move(ack));
  }
  void keep_all(std::vector<SendAck> more) {
    std::lock_guard lock(mutex);
    for (auto& ack : more) keep_locked(std::move(ack));
  }
  std::vector<SendAck> take(const std::string& user_id) {
    std::lock_guard lock(mutex);
    std::vector<SendAck> taken;
    auto rest = std::stable_partition(acks.begin(), acks.end(),
                                      [&](const SendAck& a) { return a.user_id != user_id; });
    std::move(rest, acks.end(), std::back_inserter(taken));
    acks.erase(rest, acks.end());
    return taken;
  }
  // Claims the retry; false when one runs.
  bool start_retry() {
    std::lock_guard lock(mutex);
    return !std::exchange(retrying, true);
  }
  // Whether the retry goes on for the open database of `user_id` (none:
  // nullptr); when it does not, it has ended, in the same step, so that an
  // acknowledgement kept meanwhile starts a new one.
  bool retry_goes_on(const std::string* user_id) {
    std::lock_guard lock(mutex);
    retrying = user_id != nullptr && std::any_of(acks.begin(), acks.end(), [&](const SendAck& a) {
                 return a.user_id == *user_id;
               });
    return retrying;
  }
  std::vector<std::int64_t> ids(const std::string& user_id) const {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> out;
    for (const auto& a : acks) {
      if (a.user_id == user_id) out.push_back(a.message_id);
    }
    return out;
  }

 private:
  void keep_locked(SendAck ack) {
    auto same = std::find_if(acks.begin(), acks.end(), [&](const SendAck& a) {
      return a.user_id == ack.user_id && a.message_id == ack.message_id;
    });
    if (same != acks.end()) {
      *same = std::move(ack);
    } else {
      acks.push_back(std::move(ack));
    }
  }
};

std::shared_ptr<DbAgent::KeptAcks> DbAgent::make_kept_acks() {
  return std::make_shared<KeptAcks>();
}

std::vector<std::int64_t> DbAgent::kept_send_acks(const std::string& user_id) const {
  return kept_acks_->ids(user_id);
}

asio::awaitable<bool> DbAgent::store_send_ack(std::shared_ptr<EngineContext> engine,
                                              std::shared_ptr<UserLogin> login, SendAck ack,
                                              UniqueFunction<void()> settled) {
  auto kept = kept_acks_;
  // Settled once: by the write's own thread, or here when the write never
  // ran its statements.
  auto settle = std::make_shared<UniqueFunction<void()>>(std::move(settled));
  // The database the send was stored in: its login's, open or left by its
  // logout; never another login's, whose rows are numbered alike.
  auto target = co_await database_of(login);
  if (target.db == nullptr) {
    record_kept(*engine, "the send's database is closed: the acknowledgement cannot be stored",
                ack);
    co_return false;
  }
  ack.user_id = target.db->get_user_id();
  auto written =
      co_await target.db->write_send_acks({ack}, [kept, ack, settle](bool stored) mutable {
        if (!stored) kept->keep(std::move(ack));
        if (*settle) std::exchange(*settle, nullptr)();
      });
  if (*settle) {
    kept->keep(ack);
    std::exchange(*settle, nullptr)();
  }
  if (written) co_return true;
  record_kept(*engine,
              "the write failed: kept until it is stored, " + std::string(written.error().name()),
              ack);
  retry_kept_acks(engine);
  co_return false;
}

asio::awaitable<void> DbAgent::write_kept_acks(const DbSqlite& db) {
  auto kept = kept_acks_;
  auto acks = kept->take(db.get_user_id());
  if (acks.empty()) co_return;
  auto pending = std::make_shared<std::vector<SendAck>>(acks);
  (void)co_await db.write_send_acks(std::move(acks), [kept, pending](bool stored) {
    if (!stored) kept->keep_all(std::move(*pending));
    pending->clear();
  });
  // The write never ran its statements.
  if (!pending->empty()) kept->keep_all(std::move(*pending));
}

void DbAgent::retry_kept_acks(const std::shared_ptr<EngineContext>& engine) {
  if (!kept_acks_->start_retry()) return;
  if (auto runtime = engine->runtime()) {
    spawn(*runtime, retry_kept_acks_task(engine), "the retry of kept send acknowledgements");
  } else {
    (void)kept_acks_->retry_goes_on(nullptr);
  }
}

asio::awaitable<void> DbAgent::retry_kept_acks_task(std::shared_ptr<EngineContext> engine) {
  // Ends once nothing is kept for the open database (or none is open): the
  // acknowledgements of another user wait for that user's open. Dropped
  // with the runtime, it ends with the engine. A disk that stays full is
  // tried twice as long after each failed try, up to
  // Timeouts::store_retry_max; the next stretch starts from the first wait.
  Millis wait = engine->timeouts.store_retry;
  for (;;) {
    co_await sleep(wait);
    auto db = db_;
    auto guard = co_await db->read();
    if (!kept_acks_->retry_goes_on(*guard ? &(*guard)->get_user_id() : nullptr)) co_return;
    co_await write_kept_acks(**guard);
    wait = engine->timeouts.next_store_retry(wait);
  }
}

}  // namespace vlim
