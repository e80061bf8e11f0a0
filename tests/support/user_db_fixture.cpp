/*
 * Puts a user database in a folder of its own and lets a test drive the engine's coroutines from
 * its own thread. The constructor builds an engine context whose log records and database statuses
 * go into shared collections. After that, run() turns the single io_context until a task and what
 * it started are finished, while database jobs can use the blocking pool's threads. start() only
 * sets a task going, and its failure waits for a later run(). The database is opened by the first
 * db() call, while open() and connect() each make a separate handle on the same file.
 */
#include "tests/support/user_db_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/platform/run_blocking.h"
#include "engine/src/store/global_store.h"
#include "engine/src/vmsp/message/content/image_message.h"
#include "engine/src/vmsp/message/content/text_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "logger/src/log/logger.h"

namespace vlim::test {

namespace {

// How long run() waits for a task: long enough for a loaded machine under
// the sanitizers.
constexpr std::chrono::seconds kRunDeadline{60};

// How long wait_for() waits for a record: the same deadline, as records
// reach the test through the logger's own thread.
constexpr std::chrono::seconds kLogWait{60};

SupportedMessageTypes test_message_types() {
  SupportedMessageTypes types;
  types.emplace("VL:TxtMsg", SupportedMessageType{
                                 MessageType{"VL:TxtMsg", MessageFlag::Count, false, false, false},
                                 make_content_constructor<TextMessage>()});
  return types;
}

}  // namespace

// Records are dropped, not queued, while keeping is off. The lock is released before the notify,
// so a woken waiter does not run straight into it.
void LogRecords::add(logging::LogInfo info) {
  {
    std::lock_guard lock(mutex_);
    if (!keep_) return;
    records_.push_back(std::move(info));
  }
  added_.notify_all();
}

// Records collected earlier stay in the list; only later ones are affected.
void LogRecords::keep(bool on) {
  std::lock_guard lock(mutex_);
  keep_ = on;
}

// The tag must match exactly, the text may stand anywhere in the content. Every check scans the
// whole list, so a record that arrived before the call counts too.
bool LogRecords::wait_for(std::string_view tag, std::string_view text) {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, kLogWait, [&] {
    for (const auto& r : records_) {
      if (r.tag == tag && r.content.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<logging::LogInfo> LogRecords::all() {
  std::lock_guard lock(mutex_);
  return records_;
}

TestUserDb::TestUserDb(UserDbOptions options)
    : options_(std::move(options)),
      dir_(options_.folder.empty() ? std::make_optional<TempDir>() : std::nullopt),
      io_(std::make_unique<asio::io_context>()),
      blocking_(std::make_shared<BlockingPool>(options_.blocking_threads)) {
  auto logger = std::make_shared<logging::Logger>("test-session", nullptr);
  // The listener holds its own reference to the record list, so a record delivered late still has
  // somewhere to go.
  logger->set_log_listener([logs = logs_](logging::LogInfo info) { logs->add(std::move(info)); });
  const auto root = dir_ ? dir_->path() : options_.folder;
  auto global_store = GlobalStore::try_new(root / "store");
  if (!global_store)
    throw std::runtime_error("global.kv: " + std::string(global_store.error().name()));
  EngineConfig config;
  config.builder_param.app_key = options_.app_key;
  config.store_path = (root / "store").string();
  // Downloads stay inside the test's folder.
  config.file_path = (root / "files").string();
  config.db_encrypted = options_.encrypted;
  auto types = options_.builtin_types ? InnerMessageContentRegister::support_message_type()
                                      : test_message_types();
  engine = std::make_shared<EngineContext>(std::move(logger), std::move(types), std::move(config),
                                           Timeouts{}, options_.clock, blocking_,
                                           std::make_unique<GlobalStore>(std::move(*global_store)));
  // Needs the engine and io_ in place. The listener is registered before the constructor returns,
  // so statuses from the first open are recorded.
  run(record_database_status(*engine, statuses_));
}

// The join comes before the members are destroyed, so io_ still exists for jobs that report back
// to it.
TestUserDb::~TestUserDb() {
  // A job of the blocking pool may outlive the test's last step (a job a
  // close cut off finishes alone, and keeps the engine and its pool), and it
  // reports to the runtime it came from as it ends: it ends here, while a
  // runtime the test declared before the fixture is still there.
  asio::query(blocking_->executor(), asio::execution::context).join();
}

void TestUserDb::run(asio::awaitable<void> task) {
  // Shared with the completion, which a task that overran its deadline
  // would only reach after this call has returned.
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  // Keeps run_one_until() from returning 0 for lack of work while the task waits on a
  // blocking-pool thread.
  auto work = asio::make_work_guard(*io_);
  asio::co_spawn(*io_, std::move(task), [outcome](std::exception_ptr e) {
    outcome->failure = e;
    outcome->done = true;
  });
  // A context that ran out of work in an earlier call stays stopped, and would run nothing until
  // restarted.
  io_->restart();
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  while (!outcome->done && io_->run_one_until(deadline) > 0) {
  }
  // Tasks the coroutine started and left queued run to their end too.
  work.reset();
  // With the guard gone, the context stops itself once nothing is outstanding. Both loops share
  // one deadline, so draining gets only the time the task left over.
  if (outcome->done) {
    while (io_->run_one_until(deadline) > 0) {
    }
  }
  // A context not stopped here still has work pending, so this also catches a started task that
  // overran although the main one finished.
  if (!outcome->done || !io_->stopped()) {
    throw std::runtime_error("a task on the test database's runtime did not finish within " +
                             std::to_string(kRunDeadline.count()) + " s");
  }
  // The task's own exception goes first; failures of started tasks then stay stored for the next
  // run().
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!started_failures_->empty()) {
    auto first = started_failures_->front();
    // Only the first failure is rethrown. With three stored, the other two are discarded here, so
    // they cannot surface in an unrelated run().
    started_failures_->clear();
    std::rethrow_exception(first);
  }
}

void TestUserDb::start(asio::awaitable<void> task) {
  asio::co_spawn(*io_, std::move(task), [failures = started_failures_](std::exception_ptr e) {
    if (e) failures->push_back(e);
  });
  io_->restart();
  // Runs only handlers that are ready and never blocks, so a task waiting for another thread stays
  // suspended until the context is driven again.
  io_->poll();
}

// Reads the options at each call, so a change made through options() applies to the next open. The
// result is independent of the one db() keeps.
DbResult<DbSqlite> TestUserDb::open() {
  const UserDbMigrations& migrations =
      options_.migrations != nullptr ? *options_.migrations : user_db_migrations();
  return run(DbSqlite::try_open(engine, *blocking_, app_folder().string(), options_.app_key,
                                options_.user_id, options_.encrypted, migrations));
}

DbSqlite& TestUserDb::db() {
  if (!db_) {
    auto opened = open();
    if (!opened) throw std::runtime_error("opening the test database: " + opened.error().debug());
    db_.emplace(std::move(*opened));
  }
  return *db_;
}

// With the default options this is app/test-user/ under the root, followed by the encrypted file
// name.
std::filesystem::path TestUserDb::file() const {
  return app_folder() / options_.user_id /
         (options_.encrypted ? kEncryptedDbFileName : kPlainDbFileName);
}

common::sql::Connection TestUserDb::connect() const {
  std::filesystem::create_directories(file().parent_path());
  common::sql::OpenOptions open_options;
  // The key depends on both app key and user id, so changing either in the options makes it differ
  // from the one the file was created with.
  if (options_.encrypted) open_options.key = user_db_key(options_.app_key, options_.user_id);
  auto conn = common::sql::Connection::open(file().string(), open_options);
  if (!conn) throw std::runtime_error("connecting to the test database: " + conn.error().debug());
  return std::move(*conn);
}

std::vector<DatabaseStatus> TestUserDb::take_statuses() {
  std::lock_guard lock(statuses_->mutex);
  // Swaps in an empty list under the lock, so a status is returned by one call only.
  return std::exchange(statuses_->codes, {});
}

MessageBox text_message(std::string target_id, std::string text) {
  TextMessage content;
  content.content = std::move(text);
  // Encoding has to come before the content is moved into the wrapper below.
  auto encoded = content.encode().value();
  MessageType type{"VL:TxtMsg", MessageFlag::Count, false, false, false};
  MessageContent wrapped(std::move(type), std::move(encoded),
                         std::make_unique<TextMessage>(std::move(content)));
  return MessageBox::new_(ConversationType::Private, std::move(target_id), "", std::move(wrapped));
}

MessageContent image_content(std::string remote_url, std::string name) {
  ImageMessage image;
  image.remote_url = std::move(remote_url);
  image.media_name = std::move(name);
  // No encoded bytes are passed, unlike in text_message(); the content carries just the image
  // object.
  return MessageContent(MessageType{"VL:ImgMsg", MessageFlag::Count, true, false, false},
                        std::nullopt, std::make_unique<ImageMessage>(std::move(image)));
}

}  // namespace vlim::test
