#pragma once
// What the link tests share: a multi-thread runtime, an engine context with a
// recording logger and short time-outs, requests that record their answers,
// and the strict test server. Coroutines live in transport_fixture.cpp; tests
// drive them through blocking calls.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/sql/connection.h"
#include "engine/src/engine_def/connection_status.h"
#include "engine/src/engine_def/database_status.h"
#include "engine/src/engine_def/engine_error.h"
#include "engine/src/navi/navi_data.h"
#include "engine/src/platform/timeouts.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/package/connect.h"
#include "engine/src/vmsp/package/publish.h"
#include "engine/src/vmsp/package/query.h"
#include "engine/src/vmsp/request/request.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_db_fixture.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim {
class CmpAgent;
class EngineContext;
class UserLogin;
}  // namespace vlim

namespace vlim::test {

// Long enough for a loaded machine, short enough for a failing test.
inline constexpr Millis kWait{60'000};
// The tag of a connect request unless a test names one.
inline constexpr int kConnectTag = -1;

// One answer a request received.
struct GotAnswer {
  int tag = 0;
  EngineError status = EngineError::Success;
  std::int64_t time = 0;
  Bytes data;
  std::optional<Bytes> body;
};

// Every answer of the requests of one test, in arrival order.
class AnswerLog {
 public:
  void add(GotAnswer answer);
  // Waits until `count` answers came in all.
  bool wait_count(std::size_t count, Millis within = kWait);
  // Waits for the answer of `tag`.
  std::optional<GotAnswer> wait_for(int tag, Millis within = kWait);
  [[nodiscard]] std::vector<GotAnswer> all() const;
  [[nodiscard]] std::size_t count(int tag) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<GotAnswer> answers_;
};

// A request with a fixed topic, QoS and body that records its answer, then
// runs `then` (which may queue further requests) inside its handler.
class RecordingRequest final : public Request {
 public:
  using Then = std::function<boost::asio::awaitable<void>(std::shared_ptr<EngineContext>)>;
  RecordingRequest(std::shared_ptr<AnswerLog> log, int tag, Bytes body = {}, Then then = {},
                   std::string topic = {}, std::uint8_t qos = 0);
  [[nodiscard]] std::string_view get_method() const override { return topic_; }
  [[nodiscard]] std::uint8_t get_qos() const override { return qos_; }
  [[nodiscard]] std::vector<std::uint8_t> get_pb_data() const override { return body_; }
  boost::asio::awaitable<void> deal_with_response(
      std::shared_ptr<EngineContext> engine, EngineError status, std::int64_t time,
      std::vector<std::uint8_t> data, std::optional<std::vector<std::uint8_t>> body) override;
  [[nodiscard]] bool answers_in_place() const override { return in_place_; }
  // Lets the package loop answer it in place (`then` may only queue).
  void answer_in_place() { in_place_ = true; }

 private:
  std::shared_ptr<AnswerLog> log_;
  int tag_;
  Bytes body_;
  Then then_;
  std::string topic_;
  std::uint8_t qos_;
  bool in_place_ = false;
};

// A runtime of `threads` threads, like the engine's.
class Runtime {
 public:
  explicit Runtime(int threads = 4);
  ~Runtime();
  [[nodiscard]] boost::asio::any_io_executor executor();
  // Runs `task` on the runtime and waits for it; rethrows what it threw.
  void run(boost::asio::awaitable<void> task);
  // Starts `task` without waiting for it.
  void spawn(boost::asio::awaitable<void> task);
  // Stops the threads and destroys what still waits.
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Test times: every wait that a test does not exercise stays long.
[[nodiscard]] Timeouts test_timeouts();

class TransportFixture {
 public:
  // `db_encrypted`: the user database the engine opens is encrypted.
  // `message_types`: the content kinds the engine knows (none unless given).
  // `clock`: the engine's clock, the system's when null.
  explicit TransportFixture(Timeouts timeouts = test_timeouts(), std::string trusted_roots = {},
                            int threads = 4, bool db_encrypted = false,
                            SupportedMessageTypes message_types = {},
                            std::shared_ptr<const WallClock> clock = nullptr);
  ~TransportFixture();

  // A new link's agent, made the live link of the engine.
  std::shared_ptr<CmpAgent> install_link();
  void set_status(ConnectionStatus status);
  // The live link's message-id counter.
  void set_last_message_id(std::uint16_t id);
  void release_link();

  // A Connect to `servers` whose request is recorded under `tag`.
  [[nodiscard]] VmspConnect connect_package(std::vector<ServerAddr> servers, int tag);
  // Queues it through `agent` and waits for the connect request's answer.
  std::optional<GotAnswer> connect(const std::shared_ptr<CmpAgent>& agent,
                                   std::vector<ServerAddr> servers, int tag = kConnectTag);
  // A live link connected to the server's plain listener, status Connected.
  std::shared_ptr<CmpAgent> connected_link();

  [[nodiscard]] std::unique_ptr<Request> request(int tag, Bytes body = {},
                                                 RecordingRequest::Then then = {});
  [[nodiscard]] VmspQuery query(int tag, std::string topic = "qry", std::uint8_t qos = 0);
  [[nodiscard]] VmspPublish publish(int tag, std::string topic = "pub", std::uint8_t qos = 1);
  void send_query(VmspQuery query);
  void send_publish(VmspPublish publish);

  // Calls of the host's protocol-send hook.
  [[nodiscard]] std::vector<std::int32_t> hook_calls() const;

  // A connect as the connection lifecycle makes it: status Connecting, a new
  // link with its ping worker, the Connect (of `version`) with the connect
  // request, and on the user id the login token cached and status
  // Connected; on a failure status Idle. What the connect request gave back.
  Result<std::string> connect_user(std::vector<ServerAddr> servers, std::uint8_t version = 4);
  // The same to the server's plain listener (opened on first use).
  Result<std::string> connect_user(std::uint8_t version = 4);
  // The login of the user database open now (null when none is): what a
  // send asked for now belongs to.
  [[nodiscard]] std::shared_ptr<UserLogin> login();
  // The offline pull's state of that login, which the engine keeps for it
  // (a database must be open).
  [[nodiscard]] UserLogin::Pull& pull();
  // A connection of the test's own to the database of the user
  // connect_user() opened (encrypted with its key), for reads and changes
  // behind the engine's back.
  [[nodiscard]] common::sql::SqlResult<common::sql::Connection> open_user_db() const;
  // Runs `sql` on such a connection: a change behind the engine's back, such
  // as a trigger that refuses a write. False on failure.
  [[nodiscard]] bool execute_in_user_db(std::string_view sql) const;
  // A status change through the engine, as every component makes it.
  Result<void> change_status(ConnectionStatus status);
  [[nodiscard]] ConnectionStatus status();
  // What the host's connection-status listener heard, in order.
  [[nodiscard]] std::vector<ConnectionStatus> heard() const;
  bool wait_heard(std::size_t count, Millis within = kWait);
  // What the host's database-status listener heard since the last call.
  [[nodiscard]] std::vector<DatabaseStatus> take_db_statuses();
  // Reconnects the engine started (with a cached token).
  [[nodiscard]] int reconnects() const;

  // The engine's store folder (user files under <store>/app-key/<user>).
  TempDir store;
  VmspTestServer server;
  Runtime runtime;
  std::shared_ptr<LogRecords> logs = std::make_shared<LogRecords>();
  std::shared_ptr<AnswerLog> answers = std::make_shared<AnswerLog>();
  std::shared_ptr<EngineContext> engine;
  std::uint16_t port = 0;  // the plain listener of connected_link()

 private:
  mutable std::mutex hook_mutex_;
  std::condition_variable heard_changed_;
  std::vector<std::int32_t> hook_calls_;
  std::vector<ConnectionStatus> heard_;
  std::shared_ptr<TestUserDb::Statuses> db_statuses_ = std::make_shared<TestUserDb::Statuses>();
  int reconnects_ = 0;
};

}  // namespace vlim::test
