/*
 * Converts the errors of the HTTP, socket, key-value, database and log database components into
 * engine errors and checks both the resulting code and the developer log record. One list of cases
 * serves two runs. The first has a recorder installed and expects one record for each conversion.
 * The second runs in a child process without one and expects the same codes and no records. A last
 * test fixes the debug texts that the records are built from.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/engine_def/engine_error.h"
#include "engine/src/network/http/http_error.h"
#include "engine/src/network/socket/socket_error.h"
#include "engine/src/storage/kvdb/kv_error.h"
#include "engine/src/storage/sqldb/db_error.h"
#include "logger/src/log/log_db_error.h"
#include "tests/support/child_process.h"
#include "tests/support/dev_log_recorder.h"

namespace vlim {
namespace {

using logging::LogDbError;

// The conversion is held as a function and not as a result, because calling it is what writes the
// record. It must run inside the test, after the recorder is set up or deliberately left out.
struct Case {
  std::function<EngineError()> convert;
  EngineError expected;
  std::string record;  // exact text, or the text before the stack capture
  bool with_stack = false;
};

std::vector<Case> all_cases() {
  using SE = SocketError;
  using DK = DbError::Kind;
  using LK = LogDbError::Kind;
  std::vector<Case> cases = {
      {[] { return EngineError::from(HttpError::RequestTimeout); }, EngineError::HttpReqTimeout,
       "HttpError: RequestTimeout"},
      {[] { return EngineError::from(HttpError::RequestFailed); }, EngineError::HttpReqFailed,
       "HttpError: RequestFailed"},
  };
  const std::pair<SE, EngineError> socket[] = {
      {SE::SocketConnectionTimeout, EngineError::ConnectionTimeout},
      {SE::SocketConnectionFailed, EngineError::SocketConnectionFailed},
      {SE::SocketSendTimeout, EngineError::SocketSendTimeout},
      {SE::SocketRecvTimeout, EngineError::SocketRecvTimeout},
      {SE::SocketClosed, EngineError::ConnectionClosed},
      {SE::SocketShutdownFailed, EngineError::SocketShutdownFailed},
      {SE::ConnectionRefused, EngineError::ConnectRefused},
  };
  for (auto [source, expected] : socket) {
    // The lambda copies source, since it is called long after this loop has ended. The expected
    // text uses to_string, so this checks the form of the record and not the spelling of each
    // name.
    cases.push_back({[source] { return EngineError::from(source); }, expected,
                     "SocketError: " + std::string(to_string(source))});
  }
  // Quotes inside the message are escaped, so the record begins KvError: OpenFailed("no \"dir\""),
  // and the stack follows after the comma and space.
  cases.push_back({[] { return EngineError::from(KvError::open_failed("no \"dir\"")); },
                   EngineError::KvStoreOpenFailed, "KvError: OpenFailed(\"no \\\"dir\\\"\"), ",
                   true});
  cases.push_back({[] { return EngineError::from(KvError::of(KvError::Kind::IOError)); },
                   EngineError::KvStoreIOError, "KvError: IOError, ", true});
  cases.push_back({[] { return EngineError::from(KvError::of(KvError::Kind::SerializationError)); },
                   EngineError::KvStoreSerializationError, "KvError: SerializationError, ", true});

  // Each row yields two cases, one for each database error type, so both must give the same code
  // and differ only in the prefix of the record.
  const std::tuple<DK, LK, EngineError, std::string> db[] = {
      {DK::OpenFailed, LK::OpenFailed, EngineError::DatabaseOpenFailed, "OpenFailed(\"x\")"},
      {DK::DatabaseIOError, LK::DatabaseIOError, EngineError::DatabaseIOError,
       "DatabaseIOError(\"x\")"},
      {DK::TargetNotFound, LK::TargetNotFound, EngineError::DatabaseTargetNotFound,
       "TargetNotFound"},
      {DK::ContentTooLarge, LK::ContentTooLarge, EngineError::MsgSizeOutOfLimit, "ContentTooLarge"},
      {DK::EngineDropped, LK::EngineDropped, EngineError::EngineDropped, "EngineDropped"},
      {DK::DatabaseThreadError, LK::DatabaseThreadError, EngineError::DatabaseThreadError,
       "DatabaseThreadError"},
  };
  for (const auto& [dk, lk, expected, debug] : db) {
    // Only these two kinds show their message in the debug form; the other four print the bare
    // name and get an empty text.
    const bool text = dk == DK::OpenFailed || dk == DK::DatabaseIOError;
    cases.push_back({[dk, text] {
                       return EngineError::from(DbError{dk, text ? "x" : ""});
                     },
                     expected, "DbError: " + debug + ", ", true});
    cases.push_back({[lk, text] {
                       return EngineError::from(LogDbError{lk, text ? "x" : ""});
                     },
                     expected, "LogDbError: " + debug + ", ", true});
  }
  return cases;
}

TEST(ErrorConversion, TablesAndRecords) {
  auto& recorder = test::DevLogRecorder::install();
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.convert(), c.expected);
    const auto records = recorder.take();
    // Checked before indexing. Taking the records in each pass also shows that a conversion writes
    // exactly one.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);  // error
    if (c.with_stack) {
      // The stack differs from run to run, so only the text before it is compared, and the next
      // check requires that something follows.
      ASSERT_EQ(records[0].text.rfind(c.record, 0), 0u) << records[0].text;
      EXPECT_GT(records[0].text.size(), c.record.size());  // the stack follows
    } else {
      EXPECT_EQ(records[0].text, c.record);
    }
  }
}

// The developer log can be installed only once per process, so the run with
// the log off happens in a child of its own.
TEST(ErrorConversion, SameCodesAndNoRecordWithTheLogOff) {
  // The variable marks the child. Without it the test is the parent and only starts the child,
  // which also keeps the child from starting another.
  if (std::getenv("VLIM_CONVERSION_LOG_OFF") != nullptr) {
    for (const auto& c : all_cases()) EXPECT_EQ(c.convert(), c.expected) << c.record;
    // Nothing was kept back to be delivered later either.
    EXPECT_TRUE(test::DevLogRecorder::install().take().empty());
    return;
  }
  // The string spells this test's own suite and name, so it has to follow a rename.
  const auto child = test::run_self("ErrorConversion.SameCodesAndNoRecordWithTheLogOff",
                                    {"VLIM_CONVERSION_LOG_OFF=1"});
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

TEST(ComponentErrors, DebugAndTextForms) {
  // The line break comes out as a backslash and an n, which keeps the debug text on one line.
  EXPECT_EQ(DbError::open_failed("a\nb").debug(), "OpenFailed(\"a\\nb\")");
  EXPECT_EQ(DbError::io_error("disk").name(), "DatabaseIOError");
  EXPECT_EQ(KvError::open_failed("./").debug(), "OpenFailed(\"./\")");
  EXPECT_EQ(KvError::of(KvError::Kind::IOError).debug(), "IOError");
}

}  // namespace
}  // namespace vlim
