// The database slot and the one coroutine every agent operation shares
// (compiled once per result type). The database task is in db_thread.cpp.

#include "engine/src/store/db_agent.h"

#include <array>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/storage/sqldb/received_page.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/local_exist_message.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim {

namespace {

constexpr std::string_view kDbAgentTarget = "vlim::store::db_agent";

// A statement's result as the agent gives it: a DbError converted.
template <class T>
Result<T> engine_result(DbResult<T> result) {
  if (!result) return std::unexpected(EngineError::from(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Result<void>{};
  } else {
    return std::move(*result);
  }
}

}  // namespace

DbAgent::DbAgent()
    : db_(std::make_shared<Slot>()),
      thread_(std::make_unique<DbThread>()),
      kept_acks_(make_kept_acks()) {}

DbAgent::~DbAgent() = default;

asio::awaitable<std::optional<std::string>> DbAgent::get_user_id() {
  auto db = db_;
  auto guard = co_await db->read();
  if (!*guard) co_return std::nullopt;
  co_return (*guard)->get_user_id();
}

std::string app_store_folder(const EngineConfig& config) {
  return (std::filesystem::path(config.store_path) / config.builder_param.app_key).string();
}

asio::awaitable<Result<void>> DbAgent::try_open(std::shared_ptr<EngineContext> engine,
                                                std::string folder, std::string user_id) {
  const auto& logger = engine->logger;
  // Messages are loaded only from an open database, some on the blocking
  // pool: from here on, what their load starts (a burn countdown that
  // resumes) runs on the runtime that opened it.
  engine->set_runtime(co_await asio::this_coro::executor);
  if (auto current = co_await get_user_id(); current && *current == user_id) {
    logger->debug("P-db_open-S", logging::Logger::create_log_content("user_id", {user_id}), 0,
                  logging::log_location());
    co_return Result<void>{};
  }
  // A file a logout left may be this one: it is closed first. Its close
  // comes once the sends asked for before the logout have ended, at most a
  // request time-out after it, or at once when the engine ends. The files
  // of other users are other files: their close is not waited for.
  for (const auto& left : left_now(&user_id)) {
    left->log_move->stop();
    if (!co_await left->open.wait_idle(2 * engine->timeouts.request)) {
      logger->error("P-connect_error-S",
                    logging::Logger::create_log_content(
                        "error", {"the database left by the logout is still open"}),
                    0, logging::log_location());
      co_return std::unexpected(EngineError::DatabaseOpenFailed);
    }
  }
  const EngineConfig& config = engine->engine_config();
  // Jobs are named, not temporaries of the co_await expression: g++ 12
  // destroys some such temporaries twice.
  UniqueFunction<asio::awaitable<DbResult<DbSqlite>>()> open_job =
      [engine, folder = std::move(folder), app_key = config.builder_param.app_key, user_id,
       encrypted = config.db_encrypted]() {
        return DbSqlite::try_open(engine, engine->blocking(), folder, app_key, user_id, encrypted);
      };
  auto opened = co_await thread_->submit<DbSqlite>(std::move(open_job));
  if (!opened) {
    logger->error("P-connect_error-S",
                  logging::Logger::create_log_content("error", {opened.error().name()}), 0,
                  logging::log_location());
    co_return std::unexpected(EngineError::from(opened.error()));
  }
  logger->debug("P-db-S",
                logging::Logger::create_log_content("description", {"open database success"}), 0,
                logging::log_location());
  // Another user's database is replaced: its login ends first, its
  // statements cut, so the swap waits for none of them; the sends it ended
  // before their preparation are stored before it goes.
  if (auto current = co_await login()) {
    current->end();
    co_await store_unprepared(std::move(current));
  }
  auto fresh = std::make_shared<UserLogin>(user_id);
  remember(fresh);
  Held previous;  // closed after the lock is released
  {
    auto db = db_;
    auto slot = co_await db->write();
    previous = std::exchange(
        *slot, Held{.db = std::make_unique<DbSqlite>(std::move(*opened)), .login = fresh});
    login_number_.store((*slot).login->number(), std::memory_order_release);
  }
  // Another user's database replaced: its login is over.
  if (previous.login) previous.login->end();
  previous.db.reset();
  UniqueFunction<asio::awaitable<DbResult<void>>()> repair_job = [engine]() {
    return engine->db_agent().default_operate_after_open(engine);
  };
  (void)co_await thread_->submit<void>(std::move(repair_job));
  co_return Result<void>{};
}

asio::awaitable<DbResult<void>> DbAgent::default_operate_after_open(
    std::shared_ptr<EngineContext> engine) {
  DbAgent& agent = engine->db_agent();
  auto db = agent.db_;
  auto guard = co_await db->read();
  if (!*guard) co_return std::unexpected(DbError::open_failed("db client is none"));
  // Acknowledgements that could not be written before are written first;
  // those that still fail keep their rows SENDING through the repair.
  co_await agent.write_kept_acks(**guard);
  auto kept = agent.kept_send_acks((*guard)->get_user_id());
  const bool still_kept = !kept.empty();
  (void)co_await (*guard)->default_operate_after_open(std::move(kept));
  if (still_kept) agent.retry_kept_acks(engine);
  co_return DbResult<void>{};
}

asio::awaitable<void> DbAgent::close() {
  // The login ends before the wait for its statements, which it cuts; the
  // sends it ended before their preparation are stored before it goes.
  if (auto current = co_await login()) {
    current->end();
    co_await store_unprepared(std::move(current));
  }
  auto db = db_;
  Held closing;
  {
    auto slot = co_await db->write();
    closing = std::move(*slot);
    login_number_.store(0, std::memory_order_release);
  }
  if (closing.login) closing.login->end();
  closing.db.reset();
  co_await thread_->close();
  co_await close_left_of(nullptr);
}

asio::awaitable<std::shared_ptr<UserLogin>> DbAgent::login() {
  auto db = db_;
  auto guard = co_await db->read();
  co_return (*guard).login;
}

asio::awaitable<std::shared_ptr<UserLogin>> DbAgent::leave() {
  // The login ends here, at one moment for all its files, before anything
  // waits: from now on none of its writes lands in its database, its
  // key/value file or its state in memory, and its statements running now
  // are cut and rolled back, so the move below waits only for statements
  // the logout keeps (the outcomes of its sends, which are short).
  if (auto current = co_await login()) current->end();
  auto db = db_;
  std::shared_ptr<UserLogin> leaving;
  {
    auto open = co_await db->write();
    if (!*open) {
      open.unlock();
      co_await thread_->close();
      co_return nullptr;
    }
    leaving = (*open).login;
    auto left = std::make_shared<Left>(std::exchange(*open, Held{}));
    left->ticket.emplace(left->open.start());
    login_number_.store(0, std::memory_order_release);
    // Listed before the open slot is let go: a write of the login finds the
    // database in one of them.
    std::lock_guard lock(left_mutex_);
    left_.push_back(std::move(left));
  }
  // Outside the locks: what the sends cut short may reach the database.
  if (leaving) leaving->end();
  co_await thread_->close();
  co_return leaving;
}

asio::awaitable<void> DbAgent::close_left(std::shared_ptr<UserLogin> login) {
  if (login) co_await close_left_of(login.get());
}

DbAgent::Left::Left(Held held)
    : user_id(held.login ? held.login->user_id() : std::string()),
      login(held.login.get()),
      slot(std::make_shared<Slot>(std::move(held))),
      log_move(std::make_shared<LogMove>()) {}

std::vector<std::shared_ptr<DbAgent::Left>> DbAgent::left_now(const std::string* user_id) {
  std::lock_guard lock(left_mutex_);
  std::vector<std::shared_ptr<Left>> found;
  for (const auto& left : left_) {
    // The slot's login is set once, before the entry is listed.
    if (user_id == nullptr || left->user_id == *user_id) found.push_back(left);
  }
  return found;
}

asio::awaitable<void> DbAgent::close_left_of(const UserLogin* only) {
  for (const auto& left : left_now()) {
    if (only != nullptr && left->login != only) continue;
    Held closing;
    std::optional<WorkCount::Ticket> ticket;
    {
      auto slot = co_await left->slot->write();
      closing = std::exchange(*slot, Held{});
      ticket = std::exchange(left->ticket, std::nullopt);
      std::lock_guard lock(left_mutex_);
      std::erase(left_, left);
    }
    // Its log is moved into the file before the close, unless an open of
    // this user waits: a large log takes a while, which that open would wait
    // for. It stops the move then, and finds the rest of the log beside the
    // file, which it reads; its first write that finds the log long moves it.
    if (closing.db) closing.db->move_log_before_close(*left->log_move);
    // Closed before the opens waiting for it go on.
    closing.db.reset();
    ticket.reset();
  }
}

asio::awaitable<DbAgent::LoginHold> DbAgent::database_of(const std::shared_ptr<UserLogin>& login) {
  LoginHold out;
  if (!login) co_return out;
  // The open slot first, then the databases left: a logout lists the one it
  // leaves before it lets go of the open slot, so a look at the list made
  // after the open slot's turn finds it there.
  std::vector<std::shared_ptr<Slot>> slots{db_};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto guard = co_await slots[i]->read();
    if (*guard && (*guard).login == login) {
      out.db = (*guard).db.get();
      out.hold.emplace(std::move(guard));
      break;
    }
    if (i == 0) {
      for (const auto& left : left_now()) {
        if (left->login == login.get()) slots.push_back(left->slot);
      }
    }
  }
  co_return out;
}

template <class T>
asio::awaitable<Result<T>> DbAgent::run_for(std::shared_ptr<UserLogin> login,
                                            Statement<T> statement) {
  auto target = co_await database_of(login);
  if (target.db == nullptr) {
    co_return std::unexpected(record_error(kDbAgentTarget, EngineError::DatabaseNotOpened));
  }
  co_return engine_result(co_await statement(*target.db));
}

template <class T>
asio::awaitable<Result<T>> DbAgent::run_statement(std::shared_ptr<UserLogin> only,
                                                  Statement<T> statement, bool record_closed) {
  auto db = db_;
  auto guard = co_await db->read();
  // A statement of a login runs only while the login lasts, and under its
  // cut: the login's end stops it and rolls it back, so it either ran whole
  // before the end or left nothing (ConnectionClosed then). The read side
  // is held for the statement's span, which the cut keeps short.
  if (only && ((*guard).login != only || only->has_ended())) {
    co_return std::unexpected(login_gone());
  }
  if (!*guard) {
    constexpr EngineError closed = EngineError::DatabaseNotOpened;
    co_return std::unexpected(record_closed ? record_error(kDbAgentTarget, closed) : closed);
  }
  if (only) {
    const DbSqlite cut = (*guard)->cut_by(only->files_cut());
    auto result = engine_result(co_await statement(cut));
    if (!result && result.error() == EngineError::ConnectionClosed) {
      co_return std::unexpected(login_gone());
    }
    co_return result;
  }
  co_return engine_result(co_await statement(**guard));
}

EngineError DbAgent::login_gone() const noexcept {
  return engine_ending_.load(std::memory_order_acquire) ? EngineError::EngineDropped
                                                        : EngineError::ConnectionClosed;
}

void DbAgent::remember(const std::shared_ptr<UserLogin>& login) {
  std::lock_guard lock(logins_mutex_);
  std::erase_if(logins_, [](const std::weak_ptr<UserLogin>& l) { return l.expired(); });
  logins_.push_back(login);
}

void DbAgent::end_files_now() noexcept {
  engine_ending_.store(true, std::memory_order_release);
  std::vector<std::weak_ptr<UserLogin>> logins;
  {
    std::lock_guard lock(logins_mutex_);
    logins = logins_;
  }
  for (const auto& weak : logins) {
    if (auto login = weak.lock()) login->end_files();
  }
}

template <class T>
asio::awaitable<Result<T>> DbOps::run(Statement<T> statement) {
  return agent_->run_statement<T>(login_, std::move(statement), true);
}

template <class T>
asio::awaitable<Result<T>> DbOps::run_quiet(Statement<T> statement) {
  return agent_->run_statement<T>(login_, std::move(statement), false);
}

template <class T>
asio::awaitable<Result<T>> DbOps::run_engine(EngineStatement<T> statement) {
  auto db = agent_->db_;
  auto guard = co_await db->read();
  if (login_ && ((*guard).login != login_ || login_->has_ended())) {
    co_return std::unexpected(agent_->login_gone());
  }
  if (!*guard)
    co_return std::unexpected(record_error(kDbAgentTarget, EngineError::DatabaseNotOpened));
  if (login_) {
    const DbSqlite cut = (*guard)->cut_by(login_->files_cut());
    co_return co_await statement(cut);
  }
  co_return co_await statement(**guard);
}

// Every result type of the agent's operations.
template asio::awaitable<Result<void>> DbOps::run(Statement<void>);
template asio::awaitable<Result<bool>> DbOps::run(Statement<bool>);
template asio::awaitable<Result<std::int32_t>> DbOps::run(Statement<std::int32_t>);
template asio::awaitable<Result<std::int64_t>> DbOps::run(Statement<std::int64_t>);
template asio::awaitable<Result<std::uint64_t>> DbOps::run(Statement<std::uint64_t>);
template asio::awaitable<Result<std::string>> DbOps::run(Statement<std::string>);
template asio::awaitable<Result<std::optional<std::string>>> DbOps::run(
    Statement<std::optional<std::string>>);
template asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::run(
    Statement<std::optional<std::int64_t>>);
template asio::awaitable<Result<std::optional<MessageBox>>> DbOps::run(
    Statement<std::optional<MessageBox>>);
template asio::awaitable<Result<DbOps::Messages>> DbOps::run(Statement<Messages>);
template asio::awaitable<Result<DbOps::Ids>> DbOps::run(Statement<Ids>);
template asio::awaitable<Result<DbOps::Texts>> DbOps::run(Statement<Texts>);
template asio::awaitable<Result<DbOps::Kvs>> DbOps::run(Statement<Kvs>);
template asio::awaitable<Result<DbOps::Entries>> DbOps::run(Statement<Entries>);
template asio::awaitable<Result<std::optional<ConversationEntry>>> DbOps::run(
    Statement<std::optional<ConversationEntry>>);
template asio::awaitable<Result<std::vector<LocalExistMessage>>> DbOps::run(
    Statement<std::vector<LocalExistMessage>>);
template asio::awaitable<Result<sqldb::DeletedRows>> DbOps::run(Statement<sqldb::DeletedRows>);
template asio::awaitable<Result<ReceivedPageOutcome>> DbOps::run(Statement<ReceivedPageOutcome>);
template asio::awaitable<Result<DbOps::ReceivedStore>> DbOps::run(Statement<ReceivedStore>);
template asio::awaitable<Result<std::vector<ConversationIdentifier>>> DbOps::run(
    Statement<std::vector<ConversationIdentifier>>);
template asio::awaitable<Result<PushNotificationMuteLevel>> DbOps::run(
    Statement<PushNotificationMuteLevel>);
template asio::awaitable<Result<std::vector<ConversationSearchResult>>> DbOps::run(
    Statement<std::vector<ConversationSearchResult>>);
template asio::awaitable<Result<std::optional<TableUser>>> DbOps::run(
    Statement<std::optional<TableUser>>);
template asio::awaitable<Result<std::vector<TableUser>>> DbOps::run(
    Statement<std::vector<TableUser>>);
template asio::awaitable<Result<void>> DbOps::run_quiet(Statement<void>);
template asio::awaitable<Result<std::vector<ConversationIdentifier>>> DbOps::run_quiet(
    Statement<std::vector<ConversationIdentifier>>);
template asio::awaitable<Result<PushNotificationMuteLevel>> DbOps::run_quiet(
    Statement<PushNotificationMuteLevel>);
template asio::awaitable<Result<DbOps::Entries>> DbOps::run_quiet(Statement<Entries>);
template asio::awaitable<Result<std::vector<ConversationSearchResult>>> DbOps::run_quiet(
    Statement<std::vector<ConversationSearchResult>>);
template asio::awaitable<Result<std::optional<std::int64_t>>> DbOps::run_engine(
    EngineStatement<std::optional<std::int64_t>>);
template asio::awaitable<Result<bool>> DbAgent::run_for(std::shared_ptr<UserLogin>,
                                                        Statement<bool>);
template asio::awaitable<Result<std::int64_t>> DbAgent::run_for(std::shared_ptr<UserLogin>,
                                                                Statement<std::int64_t>);
template asio::awaitable<Result<std::optional<MessageBox>>> DbAgent::run_for(
    std::shared_ptr<UserLogin>, Statement<std::optional<MessageBox>>);

}  // namespace vlim
