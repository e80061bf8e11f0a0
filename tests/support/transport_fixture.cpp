/*
 * Runs an EngineContext on the fixture's own threads against a test server, and lets plain
 * blocking test code drive its coroutines. Runtime::run() is the bridge: it starts a task on the
 * runtime and blocks the caller until the task ends. Answers to the fixture's recording requests
 * land in an AnswerLog, found there by tag, while status changes, reconnects and other engine
 * callbacks are noted under hook_mutex_ or the lock of db_statuses_. Teardown goes in a fixed
 * order: the link, the runtime's threads, then the engine's blocking pool.
 */
#include "tests/support/transport_fixture.h"

#include "engine/src/store/db_agent.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <stdexcept>

#include "common/sql/connection.h"
#include "engine/src/cmp/cmp_agent.h"
#include "engine/src/cmp/ping_agent.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/connect_context.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/db_mapper.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/request/connection/connect.h"
#include "logger/src/log/logger.h"

namespace vlim::test {

namespace asio = boost::asio;

void AnswerLog::add(GotAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Waiters watch for different things, a count or a tag, so all are woken. The lock is released
  // first, so that they need not block on it.
  added_.notify_all();
}

// Counts the answers of all tags since the log was made, so it returns at once when enough are
// already there. False when the time ran out.
bool AnswerLog::wait_count(std::size_t count, Millis within) {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, within, [&] { return answers_.size() >= count; });
}

// The log is searched before the first wait, so an answer that came earlier is found too. Answers
// stay in the log: a second wait for the same tag gives the same first answer again. Empty when
// none came in time.
std::optional<GotAnswer> AnswerLog::wait_for(int tag, Millis within) {
  std::unique_lock lock(mutex_);
  std::optional<GotAnswer> found;
  added_.wait_for(lock, within, [&] {
    for (const auto& a : answers_) {
      if (a.tag == tag) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<GotAnswer> AnswerLog::all() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// Shows a request answered more than once: two answers with one tag count as 2.
std::size_t AnswerLog::count(int tag) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& a : answers_) n += a.tag == tag ? 1 : 0;
  return n;
}

RecordingRequest::RecordingRequest(std::shared_ptr<AnswerLog> log, int tag, Bytes body, Then then,
                                   std::string topic, std::uint8_t qos)
    : log_(std::move(log)),
      tag_(tag),
      body_(std::move(body)),
      then_(std::move(then)),
      topic_(std::move(topic)),
      qos_(qos) {}

// The answer is logged before then_ runs, so a test woken by the log may go on while then_ is
// still at work.
asio::awaitable<void> RecordingRequest::deal_with_response(
    std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
    std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) {
  log_->add(GotAnswer{tag_, status, time, std::move(data), std::move(body)});
  if (then_) co_await then_(std::move(engine));
}

// The work guard keeps io_.run() from returning while no task is queued; without it the threads
// could end before the first run().
Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() {
  return io_.get_executor();
}

// Call it from outside the runtime: on one of its threads it would block that thread, and with a
// single thread the task could never finish. An exception of the task is thrown again here by
// finished.get(). The promise is shared because after a time-out this function leaves while the
// handler may still fire later.
void Runtime::run(asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(io_, std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  if (finished.wait_for(kWait) != std::future_status::ready) {
    throw std::runtime_error("a task on the runtime did not finish");
  }
  finished.get();
}

// Nobody waits for this task, so an exception is turned into a test failure instead of being lost.
void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "a task on the runtime threw";
  });
}

// Can be called again: an empty work_ marks a runtime already stopped, as when a destructor
// follows an explicit stop. io_.stop() leaves queued handlers unrun, and a run() after it finds no
// thread for its task and throws after kWait. Not for the runtime's own threads, since a thread
// cannot join itself.
void Runtime::stop() {
  if (!work_) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Timeouts test_timeouts() {
  Timeouts t;
  // Far above what a TLS handshake or an answer takes under sanitizers on a
  // busy machine; a test of a time-out sets its own short one.
  t.request = Millis{30'000};
  t.socket_write = Millis{30'000};
  t.socket_connect = Millis{30'000};
  t.connect_address_interval = Millis{200};
  t.connect_ack = Millis{30'000};
  t.disconnect_ack = Millis{30'000};
  return t;
}

namespace {

// Writes the value straight into its slot under the lock, without going through
// engine->set_connection_status() as change_status_task() does.
asio::awaitable<void> set_status_task(std::shared_ptr<EngineContext> engine,
                                      ConnectionStatus status) {
  auto guard = co_await engine->status_manager().connection_status().lock();
  *guard = status;
}

asio::awaitable<void> set_last_id_task(std::shared_ptr<EngineContext> engine, std::uint16_t id) {
  auto link = co_await engine->connect_context().connection_context();
  // Without an installed link there is nothing to set, and the call does nothing.
  if (link->has_value()) (*link)->set_last_message_id(id);
}

// Connects with a ConnectRequest in place of the package's recording request, so the outcome comes
// through the one-shot channel and not through the AnswerLog. The link, with its ping agent, is
// installed before the connect is sent. The caller owns out and must keep it alive until the task
// ends; run() waits for that.
asio::awaitable<void> connect_user_task(std::shared_ptr<EngineContext> engine,
                                        asio::any_io_executor executor, VmspConnect package,
                                        std::uint8_t version, Result<std::string>* out) {
  auto cmp = CmpAgent::create(engine, executor);
  auto ping = PingAgent::create(engine, executor);
  co_await engine->connect_context().set_connection_context(ConnectionContext(ping, cmp));
  auto [tx, rx] = make_one_shot<Result<std::string>>();
  package.request = std::make_unique<ConnectRequest>(
      std::move(tx), version, engine->connect_context().connect_generation());
  co_await cmp->connect(std::move(package));
  // An empty got means that the receive ended without a result, which is reported as
  // ConnectionClosed.
  auto got = co_await rx.async_receive();
  *out = got ? std::move(*got) : std::unexpected(EngineError::ConnectionClosed);
  if (*out) {
    // The same token that connect_package() sends. It is cached before the status becomes
    // connected, so it is in place for what acts on that status.
    co_await engine->connect_context().set_cached_token("token");
    (void)co_await engine->set_connection_status(ConnectionStatus::connected());
  } else {
    (void)co_await engine->set_connection_status(ConnectionStatus::idle());
  }
}

// The counted reconnect attempt has nothing of its own to do.
asio::awaitable<void> no_reconnect() {
  // This makes the function a coroutine; without it there would be no awaitable to return.
  co_return;
}

asio::awaitable<void> change_status_task(std::shared_ptr<EngineContext> engine,
                                         ConnectionStatus status, Result<void>* out) {
  *out = co_await engine->set_connection_status(status);
}

asio::awaitable<void> read_status_task(std::shared_ptr<EngineContext> engine,
                                       ConnectionStatus* out) {
  *out = co_await engine->get_connection_status();
}

}  // namespace

// The runtime has to run before the body, which uses run() to put its listeners in place. Those
// listeners hold a bare this, so the destructor must stop the runtime before the members they
// write to go away.
TransportFixture::TransportFixture(Timeouts timeouts, std::string trusted_roots, int threads,
                                   bool db_encrypted, SupportedMessageTypes message_types,
                                   std::shared_ptr<const WallClock> clock)
    : runtime(threads) {
  auto logger = std::make_shared<logging::Logger>("test-session", nullptr);
  // Captures the logs pointer and not this, as the logger's detached dispatch thread can end a
  // little after its logger.
  logger->set_log_listener([logs = logs](logging::LogInfo info) { logs->add(std::move(info)); });
  EngineConfig config;
  // Taken from the server, so that both ends use the same mode.
  config.cloud_type = server.mode();
  config.trusted_roots_pem = std::move(trusted_roots);
  config.store_path = store.path().string();
  // As a built engine has one, inside the test's own folder: what the
  // engine downloads, and what it leaves, stays there.
  config.file_path = (store.path() / "file").string();
  config.builder_param.app_key = "app-key";
  config.db_encrypted = db_encrypted;
  // As a built engine has one: the connect attempt sends it.
  config.device_id = std::make_shared<AsyncMutex<std::optional<std::string>>>("test-device");
  // The configuration is moved in here, so each setting has to be made above this line.
  engine =
      std::make_shared<EngineContext>(std::move(logger), std::move(message_types),
                                      std::move(config), std::move(timeouts), std::move(clock));
  runtime.run(engine->status_manager().set_cmp_send_listener([this](std::int32_t kind) {
    std::lock_guard lock(hook_mutex_);
    hook_calls_.push_back(kind);
  }));
  std::optional<StatusManager::ConnectionStatusListener> heard = [this](ConnectionStatus status) {
    {
      std::lock_guard lock(hook_mutex_);
      heard_.push_back(status);
    }
    // Wakes wait_heard(), after the lock is released.
    heard_changed_.notify_all();
  };
  runtime.run(engine->status_manager().set_connection_status_listener(std::move(heard)));
  runtime.run(record_database_status(*engine, db_statuses_));
  // Replaces the reconnect with a counter: a test sees through reconnects() that the engine asked
  // for one, and no new connection is made.
  engine->set_reconnect_attempt([this](std::shared_ptr<EngineContext>, std::string, std::int64_t) {
    std::lock_guard lock(hook_mutex_);
    ++reconnects_;
    return no_reconnect();
  });
}

TransportFixture::~TransportFixture() {
  // Stops like the engine: what the link can no longer answer is dropped.
  if (engine) engine->connect_context().mark_ending();
  // release_link() needs the runtime's threads, so it comes before the stop. It can throw, for one
  // when the task does not finish within kWait, and an exception leaving a destructor would end
  // the whole test process.
  try {
    release_link();
  } catch (...) {
  }
  // Joins the runtime's threads, so no handler runs on them past this point.
  runtime.stop();
  // Statements still running on the engine's blocking pool report to the
  // runtime's context when they end; a task of the engine may still hold the
  // engine, so its pool can outlive the runtime. Wait for them while the
  // context they report to exists.
  if (engine) asio::query(engine->blocking().executor(), asio::execution::context).join();
}

// Installs a link without a ping agent, for tests that drive the CmpAgent themselves;
// connect_user() installs both. The link is not connected yet.
std::shared_ptr<CmpAgent> TransportFixture::install_link() {
  auto agent = CmpAgent::create(engine, runtime.executor());
  runtime.run(engine->connect_context().set_connection_context(ConnectionContext(nullptr, agent)));
  return agent;
}

void TransportFixture::set_status(ConnectionStatus status) {
  runtime.run(set_status_task(engine, status));
}

void TransportFixture::set_last_message_id(std::uint16_t id) {
  runtime.run(set_last_id_task(engine, id));
}

void TransportFixture::release_link() {
  runtime.run(engine->connect_context().release_connection_context());
}

VmspConnect TransportFixture::connect_package(std::vector<ServerAddr> servers, int tag) {
  return VmspConnect("com.example.app", "app-key", "token", "dev-1", "PC-Acme|Box|12|Wired||",
                     "5.6.0", std::move(servers), 0, request(tag), 3);
}

// Returns the logged answer to the connect, or nothing when none came in time. The engine's status
// is left to the caller.
std::optional<GotAnswer> TransportFixture::connect(const std::shared_ptr<CmpAgent>& agent,
                                                   std::vector<ServerAddr> servers, int tag) {
  runtime.run(agent->connect(connect_package(std::move(servers), tag)));
  return answers->wait_for(tag);
}

std::shared_ptr<CmpAgent> TransportFixture::connected_link() {
  // A port of 0 means that the server is not listening yet; later calls reuse the port.
  if (port == 0) port = server.listen(VmspTestServer::Behavior::Accept);
  auto agent = install_link();
  auto answer = connect(agent, {ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 0}});
  if (!answer || answer->status != EngineError::Success) {
    throw std::runtime_error("the test link did not connect");
  }
  // The recording request only logs the answer, so the status has to be set by hand.
  set_status(ConnectionStatus::connected());
  return agent;
}

std::unique_ptr<Request> TransportFixture::request(int tag, Bytes body,
                                                   RecordingRequest::Then then) {
  return std::make_unique<RecordingRequest>(answers, tag, std::move(body), std::move(then));
}

// topic goes both into the package and into its recording request, so it is copied: moving it in
// one argument could leave the other empty.
VmspQuery TransportFixture::query(int tag, std::string topic, std::uint8_t qos) {
  return VmspQuery(topic, "target",
                   std::make_unique<RecordingRequest>(answers, tag, Bytes{0x08, 0x01},
                                                      RecordingRequest::Then{}, topic, qos),
                   qos);
}

VmspPublish TransportFixture::publish(int tag, std::string topic, std::uint8_t qos) {
  return VmspPublish(topic, "target",
                     std::make_unique<RecordingRequest>(answers, tag, Bytes{0x08, 0x02},
                                                        RecordingRequest::Then{}, topic, qos),
                     qos);
}

// Returns when the engine's send has run, which can be before the answer is there; wait for that
// in the AnswerLog by the query's tag.
void TransportFixture::send_query(VmspQuery query) {
  runtime.run(engine->send_query(std::move(query)));
}

void TransportFixture::send_publish(VmspPublish publish) {
  runtime.run(engine->send_publish(std::move(publish)));
}

// Goes the way of a user's connect: status connecting first, then connected or idle by the
// outcome. The version is used twice, in the package and in the ConnectRequest.
Result<std::string> TransportFixture::connect_user(std::vector<ServerAddr> servers,
                                                   std::uint8_t version) {
  (void)change_status(ConnectionStatus::connecting());
  auto package = connect_package(std::move(servers), kConnectTag);
  package.protocol_version = version;
  // Starts as an error, so that a result never filled in could not pass for a success.
  Result<std::string> out = std::unexpected(EngineError::NotSupportedYet);
  runtime.run(connect_user_task(engine, runtime.executor(), std::move(package), version, &out));
  return out;
}

// Connects to the fixture's own server, which starts to listen here if it has not yet.
Result<std::string> TransportFixture::connect_user(std::uint8_t version) {
  if (port == 0) port = server.listen(VmspTestServer::Behavior::Accept);
  return connect_user({ServerAddr{"127.0.0.1:" + std::to_string(port), 1, 0}}, version);
}

std::shared_ptr<UserLogin> TransportFixture::login() {
  std::shared_ptr<UserLogin> out;
  // The engine and the result are parameters and not captures: captures live in the lambda object,
  // which a coroutine does not keep alive, while parameters live in its frame.
  runtime.run([](std::shared_ptr<EngineContext> e,
                 std::shared_ptr<UserLogin>& o) -> boost::asio::awaitable<void> {
    o = co_await e->db_agent().login();
  }(engine, out));
  return out;
}

// The reference comes from the open login, which this function holds only until it returns; use it
// only while the engine keeps that login. Throws std::logic_error when no user database is open.
UserLogin::Pull& TransportFixture::pull() {
  auto open = login();
  if (!open) throw std::logic_error("no user database is open");
  return open->pull();
}

common::sql::SqlResult<common::sql::Connection> TransportFixture::open_user_db() const {
  common::sql::OpenOptions options;
  // The key and the path below use the same app key as the constructor's configuration and the
  // user "test-user". A change in one place must be made in the others, or the file is not found
  // or does not open.
  options.key = user_db_key("app-key", "test-user");
  return common::sql::Connection::open(
      (store.path() / "app-key" / "test-user" / kEncryptedDbFileName).string(), options);
}

// False when the database could not be opened as well as when a statement failed.
bool TransportFixture::execute_in_user_db(std::string_view sql) const {
  auto conn = open_user_db();
  return conn && conn->execute_batch(sql).has_value();
}

// Asks the engine for the change and returns its verdict; set_status() writes the value without
// asking.
Result<void> TransportFixture::change_status(ConnectionStatus status) {
  Result<void> out;
  runtime.run(change_status_task(engine, status, &out));
  return out;
}

ConnectionStatus TransportFixture::status() {
  ConnectionStatus out;
  runtime.run(read_status_task(engine, &out));
  return out;
}

std::vector<ConnectionStatus> TransportFixture::heard() const {
  std::lock_guard lock(hook_mutex_);
  return heard_;
}

// Counts from the fixture's construction, not from this call: with three statuses already heard, a
// wait for 3 returns at once.
bool TransportFixture::wait_heard(std::size_t count, Millis within) {
  std::unique_lock lock(hook_mutex_);
  return heard_changed_.wait_for(lock, within, [&] { return heard_.size() >= count; });
}

// Empties the record, so each call gives only what came since the one before.
std::vector<DatabaseStatus> TransportFixture::take_db_statuses() {
  std::lock_guard lock(db_statuses_->mutex);
  return std::exchange(db_statuses_->codes, {});
}

int TransportFixture::reconnects() const {
  std::lock_guard lock(hook_mutex_);
  return reconnects_;
}

std::vector<std::int32_t> TransportFixture::hook_calls() const {
  std::lock_guard lock(hook_mutex_);
  return hook_calls_;
}

}  // namespace vlim::test
