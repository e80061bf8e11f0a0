// A disconnect on a link that has stopped answering, as the half-open socket
// a phone keeps after it changes network: the sends handed to the link wait
// for answers that never come, until the Disconnect's own wait closes the
// link. The user is logged out for the host at once; neither destroy nor
// the calls queued behind the disconnect wait for those sends; only a
// connect waits for the user's files to close. Whatever ends each send, its
// row in the store agrees with what the host was told.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/storage/sqldb/models.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The Disconnect's wait, which alone closes the silent link.
constexpr Millis kDisconnectWait{4000};

Timeouts silent_link_timeouts() {
  Timeouts t = fixture_timeouts();
  t.disconnect_ack = kDisconnectWait;
  // Longer than the test: only the link's close ends a send.
  t.request = Millis{120'000};
  return t;
}

Millis since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

class DisconnectFixture : public EngineFixture {
 protected:
  void start(Timeouts timeouts) {
    rebuild({.timeouts = std::move(timeouts)});
    vmsp.answer_disconnects(std::nullopt);
    connect_user();
  }

  // Queues `count` texts and waits until the server holds every publish.
  std::vector<std::shared_ptr<SendEvents>> send_texts(int count) {
    std::vector<std::shared_ptr<SendEvents>> sends;
    for (int i = 0; i < count; ++i) {
      auto& sent = *sends.emplace_back(std::make_shared<SendEvents>());
      engine().send_message(text(*context(), "to a silent link"), std::nullopt, sent.result(),
                            sent.saved());
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(vmsp.expect(frame_type::kPublish, 30s).has_value()) << "publish " << i;
    }
    return sends;
  }

  // The send status of every message row, by local id, read from the user's
  // database file as the next start finds it, before any repair.
  std::map<std::int64_t, std::int32_t> stored_statuses() {
    std::map<std::int64_t, std::int32_t> out;
    for (const auto& [id, row] : stored_rows()) out[id] = row.send_status;
    return out;
  }

  // Every send was told once; one told success has its row SENT, one told
  // a failure its row FAILED; none of `allowed` is told anything else.
  void expect_rows_agree(const std::vector<std::shared_ptr<SendEvents>>& sends,
                         const std::vector<EngineError>& allowed) {
    const auto statuses = stored_statuses();
    for (std::size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE("send " + std::to_string(i));
      const auto results = sends[i]->of("result");
      ASSERT_EQ(results.size(), 1u);
      const EngineError code = results[0].code;
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), code), allowed.end()) << code.name();
      const std::int64_t id = results[0].message.message_id;
      ASSERT_TRUE(statuses.contains(id)) << "row " << id;
      const auto status = statuses.at(id);
      if (code == EngineError::Success) {
        EXPECT_EQ(status, static_cast<std::int32_t>(SentStatus::SENT)) << "row " << id;
      } else if (code != EngineError::EngineDropped) {
        EXPECT_EQ(status, static_cast<std::int32_t>(SentStatus::FAILED))
            << "row " << id << " told " << code.name();
      }
    }
  }
};

// What the host does once it has queued the disconnect.
enum class After {
  BlockingCall,
  Destroy,
  Connect,
  // A second disconnect, with no user's database open.
  DisconnectAgain,
  // A connect, which waits for the close, and a disconnect that cancels it.
  ConnectThenDisconnect,
  // A connect, which waits for the close, and destroy while it waits.
  ConnectThenDestroy,
};

struct SilentCase {
  const char* name;
  After after;
  int sends;  // handed to the link before the disconnect; 0 is the control
};

class SilentLink : public DisconnectFixture, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentLink, TheDisconnectHoldsNothingButTheNextOpen) {
  const SilentCase c = GetParam();
  start(silent_link_timeouts());
  vmsp.on_publish("ppMsgP", Answer{.silent = true});
  const auto sends = send_texts(c.sends);
  auto disconnected = std::make_shared<CallRecorder<EngineError>>();
  engine().disconnect(DisconnectMode::NoPush, disconnected->callback());
  // Well inside the Disconnect's wait, which ends every send here.
  constexpr Millis kPrompt = kDisconnectWait / 2;

  switch (c.after) {
    case After::BlockingCall: {
      // Queued behind the disconnect: the user is logged out for the host
      // at once, as with nothing in flight.
      const auto asked = Clock::now();
      const auto user = engine().get_user_id();
      RecordProperty("blocking_call_ms", static_cast<int>(since(asked).count()));
      EXPECT_LT(since(asked), kPrompt);
      ASSERT_TRUE(user.has_value());
      EXPECT_EQ(*user, std::nullopt);
      using Conversations = Result<std::vector<Conversation>>;
      const auto conversations = result_of<Conversations>([&](auto done) {
        engine().get_local_unread_conversation({ConversationType::Private}, std::move(done));
      });
      EXPECT_LT(since(asked), kPrompt);
      ASSERT_FALSE(conversations.has_value());
      EXPECT_EQ(conversations.error(), EngineError::DatabaseNotOpened);
      for (const auto& sent : sends) ASSERT_TRUE(sent->wait_result());
      shut_down();
      expect_rows_agree(sends, {EngineError::ConnectionClosed});
      break;
    }
    case After::Destroy: {
      std::this_thread::sleep_for(200ms);
      const auto asked = Clock::now();
      shut_down();
      RecordProperty("destroy_ms", static_cast<int>(since(asked).count()));
      EXPECT_LT(since(asked), kPrompt);
      // Each send was told once before destroy returned.
      expect_rows_agree(sends, {EngineError::EngineDropped, EngineError::ConnectionClosed});
      break;
    }
    case After::ConnectThenDestroy: {
      // The connect waits for the silent link's end; destroy does not.
      auto connected = std::make_shared<CallRecorder<Result<std::string>>>();
      engine().connect(kFixtureToken, 0, connected->callback());
      std::this_thread::sleep_for(200ms);
      const auto asked = Clock::now();
      shut_down();
      RecordProperty("destroy_ms", static_cast<int>(since(asked).count()));
      EXPECT_LT(since(asked), kPrompt);
      const auto got = connected->first();
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->value.has_value());
      EXPECT_EQ(connected->total(), 1u);
      expect_rows_agree(sends, {EngineError::EngineDropped, EngineError::ConnectionClosed});
      break;
    }
    case After::Connect: {
      // The user's files close once every send has ended (here when the
      // link closes): the connect opens them after that.
      const auto asked = Clock::now();
      ASSERT_TRUE(connect().has_value());
      RecordProperty("connect_ms", static_cast<int>(since(asked).count()));
      for (const auto& sent : sends) EXPECT_EQ(sent->of("result").size(), 1u);
      EXPECT_EQ(engine().get_user_id().value(), std::optional<std::string>(kFixtureUser));
      shut_down();
      expect_rows_agree(sends, {EngineError::ConnectionClosed});
      break;
    }
    case After::DisconnectAgain:
    case After::ConnectThenDisconnect: {
      // Neither closes the files the first disconnect left: the sends on
      // the link still write their outcomes there.
      auto connected = std::make_shared<CallRecorder<Result<std::string>>>();
      if (c.after == After::ConnectThenDisconnect) {
        engine().connect(kFixtureToken, 0, connected->callback());
      }
      EXPECT_EQ(disconnect(), EngineError::Success);
      for (const auto& sent : sends) ASSERT_TRUE(sent->wait_result());
      if (c.after == After::ConnectThenDisconnect) {
        const auto got = connected->first();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->value.has_value());
        EXPECT_EQ(got->value.error(), EngineError::ConnectionCancel);
      }
      shut_down();
      expect_rows_agree(sends, {EngineError::ConnectionClosed});
      break;
    }
  }
  EXPECT_LE(disconnected->total(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentLink,
    ::testing::Values(SilentCase{"BlockingCallBehind", After::BlockingCall, 20},
                      SilentCase{"BlockingCallBehindNoSend", After::BlockingCall, 0},
                      SilentCase{"Destroy", After::Destroy, 20},
                      SilentCase{"DestroyNoSend", After::Destroy, 0},
                      SilentCase{"ConnectAgain", After::Connect, 20},
                      SilentCase{"ConnectAgainNoSend", After::Connect, 0},
                      SilentCase{"DisconnectAgain", After::DisconnectAgain, 20},
                      SilentCase{"ConnectThenDisconnect", After::ConnectThenDisconnect, 20},
                      SilentCase{"ConnectThenDestroy", After::ConnectThenDestroy, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A media send whose upload ends after the disconnect: it is told 30001
// (no link any more) and its row is FAILED before the user's files close,
// not left SENDING for the next open's repair.
TEST_F(DisconnectFixture, ASendToldConnectionClosedIsFailedInTheStore) {
  start(fixture_timeouts());
  struct Upload {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<MediaHandlerResult> done;
  };
  auto upload = std::make_shared<Upload>();
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [upload](MessageBox, MediaHandlerProgress, MediaHandlerResult done) {
        std::lock_guard lock(upload->mutex);
        upload->done.emplace(std::move(done));
        upload->changed.notify_all();
      });
  auto sent = std::make_shared<SendEvents>();
  engine().send_message(file_message(*context(), dir.path()), std::nullopt, sent->result(),
                        sent->saved(), sent->progress(), handler);
  {
    std::unique_lock lock(upload->mutex);
    ASSERT_TRUE(upload->changed.wait_for(lock, 30s, [&] { return upload->done.has_value(); }));
  }
  ASSERT_EQ(disconnect(), EngineError::Success);
  // The upload ends once the user has logged out.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(upload->mutex);
    (*upload->done)(std::string("https://files.example.com/report.pdf"));
  }
  ASSERT_TRUE(sent->wait_result());
  EXPECT_EQ(sent->of("result").at(0).code, EngineError::ConnectionClosed);
  shut_down();
  expect_rows_agree({sent}, {EngineError::ConnectionClosed});
}

}  // namespace
}  // namespace vlim::test
