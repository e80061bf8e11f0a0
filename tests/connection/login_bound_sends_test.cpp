// A send belongs to the login it was asked in. A logout ends every send of
// that login not yet handed to the link (an upload under way, by the engine
// or by the host's handler): it is told 30001 at once, its row is FAILED in
// its own user's store, and nothing of it is published or written on a later
// login, of the same user or of another whose store numbers its rows alike.
// A send that never ends holds no later login.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/storage/sqldb/models.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/engine_fixture.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOtherToken = "other-login-token";
constexpr const char* kOtherUser = "user-b";

// Long enough that a wait for it shows.
constexpr Millis kLongRequest{60'000};

Millis elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// A host upload handler that keeps each handle it is given and answers it
// only when the test says.
class HeldUploads {
 public:
  MediaUploadHandler handler() {
    return std::make_shared<const MediaUploadHandler::element_type>(
        [self = shared()](MessageBox, MediaHandlerProgress, MediaHandlerResult done) {
          std::lock_guard lock(self->mutex);
          self->handles.push_back(std::move(done));
          self->changed.notify_all();
        });
  }
  // Waits until `count` handles were handed over.
  bool wait(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 30s, [&] { return state_->handles.size() >= count; });
  }
  // Answers handle `index` now (the send may be over already).
  void answer(std::size_t index, Result<std::string> outcome) {
    std::lock_guard lock(state_->mutex);
    state_->handles.at(index)(std::move(outcome));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MediaHandlerResult> handles;
  };
  std::shared_ptr<State> shared() const { return state_; }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the server was sent: each publish's connection and content.
struct Published {
  int connection = 0;
  std::string content;
};

class LoginBoundSends : public EngineFixture {
 protected:
  LoginBoundSends() {
    EngineFixtureOptions options;
    options.timeouts.request = kLongRequest;
    options.adjust = [](EngineBuilder& builder) { builder.set_db_encrypted(true); };
    rebuild(std::move(options));
    // Two users, each by its token.
    vmsp.on_connect([](const ReceivedFrame& f) {
      ConnectAnswer answer;
      answer.user_id = f.token == kOtherToken ? kOtherUser : kFixtureUser;
      return answer;
    });
    vmsp.on_publish("ppMsgP", [published = published_](const ReceivedFrame& frame) {
      pb::PbPostMessageRequest body;
      EXPECT_TRUE(body.ParseFromArray(frame.body.data(), static_cast<int>(frame.body.size())));
      std::lock_guard lock(published->mutex);
      published->list.push_back({frame.connection, body.msg_content()});
      return Answer{.msg_uid = "uid-" + std::to_string(published->list.size())};
    });
  }

  void log_in(const std::string& token, const std::string& user) {
    const auto got = connect(token);
    ASSERT_TRUE(got.has_value()) << got.error().name();
    EXPECT_EQ(*got, user);
  }

  // Sends the file message with `uploads`' handler and waits for the
  // handler to hold its handle (the send's row stored by then).
  std::shared_ptr<SendEvents> send_file(HeldUploads& uploads, std::size_t nth) {
    auto sent = std::make_shared<SendEvents>();
    engine().send_message(file_message(*context(), dir.path()), std::nullopt, sent->result(),
                          sent->saved(), sent->progress(), uploads.handler());
    EXPECT_TRUE(uploads.wait(nth));
    return sent;
  }

  // Sends `count` texts and waits for each one's result.
  std::vector<std::shared_ptr<SendEvents>> send_texts(int count, const std::string& prefix) {
    std::vector<std::shared_ptr<SendEvents>> sends;
    for (int i = 0; i < count; ++i) {
      auto& sent = *sends.emplace_back(std::make_shared<SendEvents>());
      engine().send_message(text(*context(), prefix + " " + std::to_string(i)), std::nullopt,
                            sent.result(), sent.saved());
    }
    for (const auto& sent : sends) EXPECT_TRUE(sent->wait_result());
    return sends;
  }

  std::vector<Published> published() {
    std::lock_guard lock(published_->mutex);
    return published_->list;
  }

 private:
  struct PublishedList {
    std::mutex mutex;
    std::vector<Published> list;
  };
  std::shared_ptr<PublishedList> published_ = std::make_shared<PublishedList>();
};

struct CrossingCase {
  const char* name;
  bool other_user;        // the next login is another user's, else the same user's
  bool host_answers_url;  // the host's late answer: the URL, else a cancel
};

class LateUploadAnswer : public LoginBoundSends,
                         public ::testing::WithParamInterface<CrossingCase> {};

// User A's upload is still with the host when A logs out; the next login
// sends three texts; then the host answers A's upload.
TEST_P(LateUploadAnswer, GoesNowhereAndWritesNothingOfTheNextLogin) {
  const CrossingCase c = GetParam();
  log_in(kFixtureToken, kFixtureUser);
  HeldUploads uploads;
  const auto a_send = send_file(uploads, 1);
  ASSERT_EQ(disconnect(), EngineError::Success);
  // Told at the logout, not when the host answers.
  EXPECT_TRUE(a_send->wait_result(10s));

  const std::string next_user = c.other_user ? kOtherUser : kFixtureUser;
  const auto asked = Clock::now();
  log_in(c.other_user ? kOtherToken : kFixtureToken, next_user);
  // The logout's files closed at once: nothing of A's was under way.
  EXPECT_LT(elapsed_since(asked), kLongRequest / 4);
  const auto texts = send_texts(3, "next login text");
  for (const auto& sent : texts) {
    ASSERT_EQ(sent->of("result").size(), 1u);
    EXPECT_EQ(sent->of("result")[0].code, EngineError::Success);
  }

  if (c.host_answers_url) {
    uploads.answer(0, std::string("https://files.example.com/report.pdf"));
  } else {
    uploads.answer(0, std::unexpected(EngineError::RequestCanceled));
  }
  // Whatever the late answer could still set off has had its time.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(a_send->wait_result());
  const auto a_result = a_send->of("result");
  ASSERT_EQ(a_result.size(), 1u);
  EXPECT_EQ(a_result[0].code, EngineError::ConnectionClosed);
  const std::int64_t a_row = a_result[0].message.message_id;
  // Only the next login's texts reached the server.
  const auto sent = published();
  EXPECT_EQ(sent.size(), 3u);
  for (const auto& p : sent) {
    EXPECT_NE(p.content.find("next login text"), std::string::npos) << p.content;
  }
  shut_down();

  // The next login's rows stay as told: SENT, with their own uids.
  const auto next_rows = stored_rows(next_user);
  for (const auto& sent_text : texts) {
    const auto told = sent_text->of("result").at(0).message;
    ASSERT_TRUE(next_rows.contains(told.message_id));
    const auto& row = next_rows.at(told.message_id);
    EXPECT_EQ(row.send_status, static_cast<std::int32_t>(SentStatus::SENT)) << told.message_id;
    EXPECT_EQ(row.uid, told.message_uid);
  }
  // A's row is FAILED in A's store (with the same user, the one store).
  const auto a_rows = stored_rows(kFixtureUser);
  ASSERT_GE(a_row, 1);
  ASSERT_TRUE(a_rows.contains(a_row));
  EXPECT_EQ(a_rows.at(a_row).send_status, static_cast<std::int32_t>(SentStatus::FAILED));
  EXPECT_NE(a_rows.at(a_row).content.find("report.pdf"), std::string::npos);
  EXPECT_TRUE(a_rows.at(a_row).uid.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateUploadAnswer,
                         ::testing::Values(CrossingCase{"OtherUserUrl", true, true},
                                           CrossingCase{"OtherUserCancel", true, false},
                                           CrossingCase{"SameUserUrl", false, true},
                                           CrossingCase{"SameUserCancel", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host upload that never answers ends at each logout and holds none of
// the connects that follow.
TEST_F(LoginBoundSends, AnUploadThatNeverEndsHoldsNoLaterLogin) {
  log_in(kFixtureToken, kFixtureUser);
  HeldUploads uploads;
  for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto held = send_file(uploads, cycle);
    ASSERT_EQ(disconnect(), EngineError::Success);
    EXPECT_TRUE(held->wait_result(10s));
    for (const auto& told : held->of("result")) {
      EXPECT_EQ(told.code, EngineError::ConnectionClosed);
    }
    const auto asked = Clock::now();
    log_in(kFixtureToken, kFixtureUser);
    RecordProperty("connect_ms_" + std::to_string(cycle),
                   static_cast<int>(elapsed_since(asked).count()));
    EXPECT_LT(elapsed_since(asked), kLongRequest / 4);
  }
  EXPECT_TRUE(published().empty());
  shut_down();
  for (const auto& [id, row] : stored_rows()) {
    EXPECT_EQ(row.send_status, static_cast<std::int32_t>(SentStatus::FAILED)) << id;
  }
}

}  // namespace
}  // namespace vlim::test
