// A send belongs to the login it was asked in. A logout ends every send of
// that login not yet handed to the link (an upload under way, by the engine
// or by the host's handler): it is told 30001 at once, its row is FAILED in
// its own user's store (one still waiting for its turn is stored as the
// host gave it, unprepared), and nothing of it is published or written on a later login,
// of the same user or of another whose store numbers its rows alike. A send
// that never ends holds no later login.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/status/text_reply.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/store/user_login.h"
#include "engine/src/vmsp/request/message/post_message.h"
#include "tests/message_api/message_api_support.h"
#include "tests/support/call_recorder.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/gate.h"

namespace vlim::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOtherToken = "other-login-token";
constexpr const char* kOtherUser = "user-b";

// Longer than any wait of the tests: a call that waited for it would not
// end within the run.
constexpr Millis kLongRequest{3'600'000};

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
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->handles.size();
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
  // `request`: the request time-out, which bounds how long a logout keeps
  // its files open for the sends it did not end.
  explicit LoginBoundSends(Millis request = kLongRequest) {
    EngineFixtureOptions options;
    options.timeouts.request = request;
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
  // The logout's files closed at once, nothing of A's under way: a connect
  // that waited for the host's answer, which comes only after it, or for
  // the request time-out would not end.
  log_in(c.other_user ? kOtherToken : kFixtureToken, next_user);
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
  }
  EXPECT_TRUE(published().empty());
  shut_down();
  for (const auto& [id, row] : stored_rows()) {
    EXPECT_EQ(row.send_status, static_cast<std::int32_t>(SentStatus::FAILED)) << id;
  }
}

struct NextLogin {
  const char* name;
  bool other_user;
};

class HandedBeforeTheLogout : public LoginBoundSends,
                              public ::testing::WithParamInterface<NextLogin> {};

// A send handed to the link just before its login's logout, whose publish
// reaches the link only once the next login is connected, goes out on no
// link: it is told 30001, and the server sees only the next login's text.
TEST_P(HandedBeforeTheLogout, GoesOutOnNoLaterLink) {
  const NextLogin c = GetParam();
  log_in(kFixtureToken, kFixtureUser);
  const auto a_login = run(context()->db_agent().login());
  ASSERT_TRUE(a_login);
  MessageBox handed = text(*context(), "handed before the logout");
  auto body = handed.content.content().encode();
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(disconnect(), EngineError::Success);
  log_in(c.other_user ? kOtherToken : kFixtureToken, c.other_user ? kOtherUser : kFixtureUser);

  auto told = std::make_shared<CallRecorder<EngineError>>();
  PostMessageRequest::Callback completion = [told](EngineError code,
                                                   MessageBox) -> boost::asio::awaitable<void> {
    told->callback()(code);
    co_return;
  };
  auto publish = context()->request_builder.build_post_message(
      std::move(handed), std::move(*body), std::nullopt, a_login, std::move(completion));
  run(context()->send_publish(std::move(publish)));
  const auto got = told->first();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, EngineError::ConnectionClosed) << got->value.name();

  const auto texts = send_texts(1, "next login text");
  ASSERT_EQ(texts[0]->of("result").at(0).code, EngineError::Success);
  const auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].content.find("next login text"), std::string::npos) << sent[0].content;
}

INSTANTIATE_TEST_SUITE_P(Cases, HandedBeforeTheLogout,
                         ::testing::Values(NextLogin{"OtherUser", true},
                                           NextLogin{"SameUser", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What ended a send before the logout came stays its outcome: the logout
// turns into 30001 only what it cut itself. The host cancelled the upload;
// the send ends after the logout, as canceled.
TEST_F(LoginBoundSends, AHostCancelBeforeTheLogoutStays) {
  log_in(kFixtureToken, kFixtureUser);
  auto sent = std::make_shared<SendEvents>();
  auto gate = std::make_shared<Gate>();
  // The handler reports progress, which the host holds: the upload's end
  // waits for that report, past the logout. Its handle is kept unanswered.
  auto handles = std::make_shared<std::vector<MediaHandlerResult>>();
  auto handler = std::make_shared<const MediaUploadHandler::element_type>(
      [handles](MessageBox, MediaHandlerProgress progress, MediaHandlerResult done) {
        handles->push_back(std::move(done));
        progress(10);
      });
  MediaUploadProgress held = [gate](MessageBox, std::uint8_t) { gate->pass(); };
  engine().send_message(file_message(*context(), dir.path()), std::nullopt, sent->result(),
                        sent->saved(), std::move(held), handler);
  ASSERT_TRUE(gate->wait_entered());
  for (int i = 0; i < 100 && sent->of("saved").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent->of("saved").size(), 1u);
  const std::int64_t id = sent->of("saved")[0].message.message_id;
  auto cancelled = std::make_shared<CallRecorder<EngineError>>();
  engine().cancel_send_media_message(id, cancelled->callback());
  const auto cancel = cancelled->first();
  ASSERT_TRUE(cancel.has_value());
  ASSERT_EQ(cancel->value, EngineError::Success) << cancel->value.name();
  ASSERT_EQ(disconnect(), EngineError::Success);
  gate->open();

  ASSERT_TRUE(sent->wait_result());
  const auto result = sent->of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].code, EngineError::RequestCanceled) << result[0].code.name();
  EXPECT_TRUE(published().empty());
  shut_down();
  const auto rows = stored_rows();
  ASSERT_TRUE(rows.contains(id)) << id;
  EXPECT_EQ(rows.at(id).send_status, static_cast<std::int32_t>(SentStatus::CANCELED));
}

// A small BMP at `path`.
void write_photo(const std::filesystem::path& path) {
  constexpr std::uint32_t kW = 64;
  constexpr std::uint32_t kH = 48;
  constexpr std::uint32_t kPixels = kW * 3 * kH;  // rows of a multiple of 4 bytes
  std::string bmp(54, '\0');
  const auto put = [&bmp](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at + i] = static_cast<char>(value >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, 54 + kPixels, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, kW, 4);
  put(22, kH, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, kPixels, 4);
  for (std::uint32_t i = 0; i < kPixels; ++i) bmp.push_back(static_cast<char>(i * 7));
  std::ofstream(path, std::ios::binary) << bmp;
}

// Sends still waiting for their turn at the logout, behind an upload the
// host never answers, end before they are prepared and keep their rows:
// each is told 30001 with `result` alone and the message as stored, FAILED;
// a new photo is stored as the host gave it (its own local path, no copy of
// its image made), in a row of its own though its record carries the uid of
// a text the user sent (which stays as it was), and a stored message sent
// again keeps its row, which
// takes what the host gave it (a new name); one whose id names no row of
// the user's is refused as while connected (34408), with message_id 0 and
// nothing stored; no handler is called for them. The next login comes at
// once, the same user's or another's whose store numbers its rows alike:
// none of it lands in the other user's store.
class QueuedAtTheLogout : public LoginBoundSends,
                          public ::testing::WithParamInterface<NextLogin> {};

TEST_P(QueuedAtTheLogout, SendsWaitingForTheirTurnAreStoredUnprepared) {
  const NextLogin c = GetParam();
  // The other user's store: four texts, sent, in rows numbered as A's.
  log_in(kOtherToken, kOtherUser);
  const auto b_texts = send_texts(4, "b text");
  ASSERT_EQ(disconnect(), EngineError::Success);

  log_in(kFixtureToken, kFixtureUser);
  const auto a_text = send_texts(1, "a text").at(0)->of("result").at(0).message;
  ASSERT_GE(a_text.message_id, 1);
  ASSERT_FALSE(a_text.message_uid.empty());
  const std::size_t published_before = published().size();
  HeldUploads uploads;
  // A message whose upload failed, stored FAILED, to be sent again.
  const auto earlier = send_file(uploads, 1);
  uploads.answer(0, std::unexpected(EngineError::UploadMediaFailed));
  ASSERT_TRUE(earlier->wait_result(10s));
  const std::int64_t again_id = earlier->of("result").at(0).message.message_id;
  ASSERT_GE(again_id, 1);

  const auto first = send_file(uploads, 2);
  const auto photo = dir.path() / "photo.bmp";
  write_photo(photo);
  auto queued = std::make_shared<SendEvents>();
  MessageBox new_photo = MessageBox::new_(
      ConversationType::Private, "peer", "",
      content_of(*context(), "VL:ImgMsg", R"({"localPath":")" + photo.string() + R"("})"));
  new_photo.message_uid = a_text.message_uid;
  engine().send_message(std::move(new_photo), std::nullopt, queued->result(), queued->saved(),
                        queued->progress(), uploads.handler());
  auto again = std::make_shared<SendEvents>();
  MessageBox resent =
      MessageBox::new_(ConversationType::Private, "peer", "",
                       content_of(*context(), "VL:FileMsg",
                                  R"({"name":"edited.pdf","localPath":")" +
                                      (dir.path() / "report.pdf").string() + R"("})"));
  resent.message_id = again_id;
  engine().send_message(std::move(resent), std::nullopt, again->result(), again->saved(),
                        again->progress(), uploads.handler());
  auto unknown = std::make_shared<SendEvents>();
  MessageBox unknown_row = file_message(*context(), dir.path());
  unknown_row.message_id = again_id + 1000;
  engine().send_message(std::move(unknown_row), std::nullopt, unknown->result(), unknown->saved(),
                        unknown->progress(), uploads.handler());
  ASSERT_EQ(disconnect(), EngineError::Success);
  log_in(c.other_user ? kOtherToken : kFixtureToken, c.other_user ? kOtherUser : kFixtureUser);
  ASSERT_TRUE(queued->wait_result(10s));
  ASSERT_TRUE(again->wait_result(10s));
  ASSERT_TRUE(unknown->wait_result(10s));
  ASSERT_TRUE(first->wait_result(10s));

  const auto told = queued->of("result");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].code, EngineError::ConnectionClosed) << told[0].code.name();
  const std::int64_t photo_id = told[0].message.message_id;
  EXPECT_GE(photo_id, 1);
  EXPECT_NE(photo_id, a_text.message_id);
  EXPECT_EQ(told[0].message.sent_status, SentStatus::FAILED);
  EXPECT_EQ(told[0].message.content.content().get_local_path(), photo.string());
  const auto told_again = again->of("result");
  ASSERT_EQ(told_again.size(), 1u);
  EXPECT_EQ(told_again[0].code, EngineError::ConnectionClosed) << told_again[0].code.name();
  EXPECT_EQ(told_again[0].message.message_id, again_id);
  EXPECT_EQ(told_again[0].message.sent_status, SentStatus::FAILED);
  EXPECT_EQ(told_again[0].message.content.content().get_media_name(), "edited.pdf");
  const auto told_unknown = unknown->of("result");
  ASSERT_EQ(told_unknown.size(), 1u);
  EXPECT_EQ(told_unknown[0].code, EngineError::InvalidArgumentMessageId)
      << told_unknown[0].code.name();
  EXPECT_EQ(told_unknown[0].message.message_id, 0);
  for (const auto& sends : {queued, again, unknown}) {
    EXPECT_TRUE(sends->of("saved").empty());
    EXPECT_TRUE(sends->of("progress").empty());
  }
  EXPECT_EQ(uploads.count(), 2u);
  const std::filesystem::path images =
      std::filesystem::path(context()->engine_config().file_path) / "image";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(images, ec) || std::filesystem::is_empty(images, ec));
  EXPECT_EQ(published().size(), published_before);
  shut_down();
  // The other user's rows of the same ids are as they were: its texts, sent.
  const auto b_rows = stored_rows(kOtherUser);
  ASSERT_EQ(b_rows.size(), b_texts.size());
  EXPECT_TRUE(b_rows.contains(again_id) && b_rows.contains(photo_id));
  for (const auto& sent : b_texts) {
    const auto told_b = sent->of("result").at(0).message;
    ASSERT_TRUE(b_rows.contains(told_b.message_id));
    const auto& row = b_rows.at(told_b.message_id);
    EXPECT_EQ(row.send_status, static_cast<std::int32_t>(SentStatus::SENT)) << told_b.message_id;
    EXPECT_NE(row.content.find("b text"), std::string::npos) << row.content;
  }
  // The text as it was sent; the earlier message, the held one and the
  // photo: each FAILED, the photo with the host's own path and no uid.
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [id, row] : rows) {
    const SentStatus status = id == a_text.message_id ? SentStatus::SENT : SentStatus::FAILED;
    EXPECT_EQ(row.send_status, static_cast<std::int32_t>(status)) << id;
  }
  ASSERT_TRUE(rows.contains(a_text.message_id));
  EXPECT_EQ(rows.at(a_text.message_id).uid, a_text.message_uid);
  EXPECT_NE(rows.at(a_text.message_id).content.find("a text"), std::string::npos);
  ASSERT_TRUE(rows.contains(photo_id));
  EXPECT_NE(rows.at(photo_id).content.find(photo.filename().string()), std::string::npos)
      << rows.at(photo_id).content;
  EXPECT_EQ(rows.at(photo_id).uid, "");
  ASSERT_TRUE(rows.contains(again_id));
  EXPECT_NE(rows.at(again_id).content.find("edited.pdf"), std::string::npos)
      << rows.at(again_id).content;
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedAtTheLogout,
                         ::testing::Values(NextLogin{"OtherUser", true},
                                           NextLogin{"SameUser", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The logout keeps its user's files open for the sends it did not end, a
// request time-out (short here) at most. A send still being prepared then
// (a short video the host compresses) that reaches its save only after
// they closed has no row: it is told so, 33000 with message_id 0, never
// 30001, which promises one; nothing of it is stored, in that login's
// files or in the next one's.
class ShortClose : public LoginBoundSends {
 protected:
  ShortClose() : LoginBoundSends(Millis{300}) {}
};

TEST_F(ShortClose, ASendThatReachesItsSaveAfterTheCloseIsToldItIsNotStored) {
  log_in(kFixtureToken, kFixtureUser);
  struct Held {
    std::mutex mutex;
    std::condition_variable asked;
    std::optional<TextReply> reply;
  };
  auto held = std::make_shared<Held>();
  ASSERT_TRUE(engine().set_sight_compress_callback_listener(
      [held](std::uint32_t, std::uint32_t, std::string, TextReply reply) {
        std::lock_guard lock(held->mutex);
        held->reply.emplace(std::move(reply));
        held->asked.notify_all();
      }));
  const auto clip = dir.path() / "clip.mp4";
  std::ofstream(clip, std::ios::binary) << std::string(64, 'v');
  auto sent = std::make_shared<SendEvents>();
  engine().send_message(
      MessageBox::new_(ConversationType::Private, "peer", "",
                       content_of(*context(), "VL:SightMsg",
                                  R"({"localPath":")" + clip.string() + R"(","duration":5})")),
      std::nullopt, sent->result(), sent->saved(), sent->progress(), nullptr);
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->asked.wait_for(lock, 30s, [&] { return held->reply.has_value(); }));
  }
  ASSERT_EQ(disconnect(), EngineError::Success);
  // The same user's next login opens once the logout's files have closed,
  // the send still being prepared.
  log_in(kFixtureToken, kFixtureUser);
  EXPECT_TRUE(sent->of("result").empty());
  {
    std::lock_guard lock(held->mutex);
    (*held->reply)(clip.string());
  }
  ASSERT_TRUE(sent->wait_result(10s));
  const auto told = sent->of("result");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].code, EngineError::MessageSavedError) << told[0].code.name();
  EXPECT_EQ(told[0].message.message_id, 0);
  EXPECT_EQ(told[0].message.sent_status, SentStatus::FAILED);
  EXPECT_TRUE(sent->of("saved").empty());
  EXPECT_TRUE(published().empty());
  shut_down();
  EXPECT_TRUE(stored_rows().empty());
}

}  // namespace
}  // namespace vlim::test
