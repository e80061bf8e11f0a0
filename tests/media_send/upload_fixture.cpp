/*
 * Runs media uploads on a test engine against local servers, and lets a test steer and watch them.
 * A constructed UploadEngine already has its link connected and its database open; a test then
 * sets the stores, starts an upload and takes the outcome from a future. Both the engine's own
 * upload and a host's handler run in a race with a one-shot cancel, and an empty optional in the
 * future means the upload gave no result. The S3rver peer is shared by the whole process and
 * exists only between start_s3rver and stop_s3rver.
 */
#include "tests/media_send/upload_fixture.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/race.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/content/file_message.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "tests/request/request_test_util.h"
#include "tests/support/no_proxy.h"
#include "tests/support/scripted_upload_queries.h"
#include "tests/upload/backend_fixture.h"

namespace vlim::test {

namespace asio = boost::asio;

// Held by shared_ptr from the callbacks as well, so a report that arrives after its ProgressSeen
// is gone still writes to live memory. The mutex guards the two vectors; the atomics are used
// outside it.
struct ProgressSeen::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<int> values;
  std::vector<std::string> names;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> saw_url{false};
};

// Defined here because make_shared needs the complete State.
std::shared_ptr<ProgressSeen::State> ProgressSeen::make_state() {
  return std::make_shared<State>();
}

MediaUploadProgress ProgressSeen::callback() {
  return [state = state_](MessageBox message, std::uint8_t percent) {
    // fetch_add returns the count before this call: 0 when alone, 1 when another call is still
    // inside, which sets the flag for good. It comes before the lock, so a call waiting for the
    // mutex counts as overlapping too.
    if (state->inside.fetch_add(1) != 0) state->overlapped = true;
    if (!message.content.content().get_media_url().empty()) state->saw_url = true;
    {
      // Both vectors grow under one lock, so values()[i] and names()[i] come from the same report.
      std::lock_guard lock(state->mu);
      state->values.push_back(percent);
      state->names.push_back(message.content.content().get_media_name());
    }
    state->inside.fetch_sub(1);
    state->changed.notify_all();
  };
}

std::vector<int> ProgressSeen::values() const {
  std::lock_guard lock(state_->mu);
  return state_->values;
}
std::vector<std::string> ProgressSeen::names() const {
  std::lock_guard lock(state_->mu);
  return state_->names;
}
bool ProgressSeen::overlapped() const {
  return state_->overlapped;
}
bool ProgressSeen::saw_url() const {
  return state_->saw_url;
}
// Counts the reports since the start, not new ones, so it returns at once when `count` have
// already come. False means the time ran out first.
bool ProgressSeen::wait_count(std::size_t count, Millis within) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, within, [&] { return state_->values.size() >= count; });
}

namespace {

template <class T>
asio::awaitable<void> raced(asio::awaitable<T> task, OneShotReceiver<std::monostate> cancel,
                            std::shared_ptr<std::promise<std::optional<T>>> out) {
  auto r = co_await race(std::move(task), cancel.async_receive(asio::deferred));
  // Index 0 is the task's side. If the cancel won, or the task's side holds no value, the future
  // gets nullopt, so a waiting test is released either way.
  if (r.first == 0 && r.a) {
    out->set_value(std::move(*r.a));
  } else {
    out->set_value(std::nullopt);
  }
}

template <class T>
std::future<std::optional<T>> start_raced(Runtime& rt, asio::awaitable<T> task,
                                          OneShotReceiver<std::monostate> cancel) {
  // Shared because the race outlives this function: the coroutine keeps the promise while the
  // caller holds the future.
  auto out = std::make_shared<std::promise<std::optional<T>>>();
  auto done = out->get_future();
  // On a strand: the race emits its cancel on its sides' executor.
  asio::co_spawn(asio::make_strand(rt.executor()), raced(std::move(task), std::move(cancel), out),
                 asio::detached);
  return done;
}

// The upload works on a message it does not own. Taking the shared_ptr by value keeps the message
// alive in this coroutine's frame until the upload ends, even if the caller lets go of it.
asio::awaitable<Result<void>> upload_owning(std::shared_ptr<EngineContext> engine,
                                            std::shared_ptr<MessageBox> message,
                                            MediaUploadProgress progress) {
  co_return co_await media_message_upload_task(std::move(engine), *message, std::move(progress));
}

}  // namespace

// The upload edits the shared message in place, so the caller should read it only once the future
// is ready.
std::future<Raced> start_upload(Runtime& rt, std::shared_ptr<EngineContext> engine,
                                std::shared_ptr<MessageBox> message, MediaUploadProgress progress,
                                OneShotReceiver<std::monostate> cancel) {
  return start_raced(rt, upload_owning(std::move(engine), std::move(message), std::move(progress)),
                     std::move(cancel));
}

Result<void> run_upload(Runtime& rt, std::shared_ptr<EngineContext> engine, MessageBox& message,
                        MediaUploadProgress progress) {
  auto shared = std::make_shared<MessageBox>(message);
  // Nothing is sent through `keep`; it is named so that the sender lives until the function
  // returns and is not dropped while the upload runs.
  auto [keep, cancel] = make_one_shot<std::monostate>();
  auto got = start_upload(rt, std::move(engine), shared, std::move(progress), std::move(cancel));
  auto out = got.get();
  // Copied back before the outcome is looked at, so the caller sees what the upload changed even
  // when it failed.
  message = *shared;
  if (!out) return std::unexpected(EngineError::RequestCanceled);
  return *out;
}

std::future<CustomRaced> start_custom_upload(Runtime& rt, MediaUploadHandler handler,
                                             MessageBox message, MediaUploadProgress progress,
                                             OneShotReceiver<std::monostate> cancel) {
  // The message is moved into the task itself, so no owning wrapper such as upload_owning is
  // needed.
  return start_raced(
      rt,
      custom_media_message_upload_task(std::move(handler), std::move(message), std::move(progress)),
      std::move(cancel));
}

MessageBox file_message(std::string path, std::string name) {
  auto file = std::make_unique<FileMessage>();
  file->local_path = std::move(path);
  file->media_name = std::move(name);
  auto type = InnerMessageContentRegister::support_message_type().at("VL:FileMsg").msg_type;
  auto box = MessageBox::new_(ConversationType::Private, "peer", "",
                              MessageContent(std::move(type), std::nullopt, std::move(file)));
  // The id is preset, so a test that hands the message to send_message sets it to 0 first.
  box.message_id = 41;
  return box;
}

namespace {

asio::awaitable<void> open_db(std::shared_ptr<EngineContext> engine, std::string folder) {
  // EXPECT and not ASSERT, whose plain return does not compile in a coroutine.
  EXPECT_TRUE(co_await engine->db_agent().try_open(engine, std::move(folder), "me"));
}
asio::awaitable<void> close_db_task(std::shared_ptr<EngineContext> engine) {
  co_await engine->db_agent().close();
}
asio::awaitable<void> navi_task(std::shared_ptr<EngineContext> engine,
                                std::optional<NaviData> navi) {
  if (navi) {
    co_await engine->env().set_navi_data(engine->status_manager(), std::move(*navi));
  } else {
    co_await engine->env().clear_navi_data();
  }
}

// Records reach the listener from the logger's own thread: waits (up to
// kWait) for `at_least` of them.
std::vector<std::string> infos_of(const std::shared_ptr<LogRecords>& logs, std::string_view tag,
                                  std::size_t at_least) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    // Rebuilt on each pass, since all() is read again from the beginning.
    std::vector<std::string> out;
    for (const auto& r : logs->all()) {
      if (r.tag != tag) continue;
      const auto at = r.content.find("\"info\":\"");
      if (at == std::string::npos) continue;
      // Takes the text after the 8 characters of the marker up to the last quote of the record. In
      // {"info":"step"} the marker is at 1 and the last quote at 13, so 4 characters from 9 give
      // step.
      out.push_back(r.content.substr(at + 8, r.content.rfind('"') - at - 8));
    }
    // When the time runs out this returns the fewer records it has, so the caller must check the
    // count.
    if (out.size() >= at_least || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// The time limits are set before the link comes up, and the database is opened last, by a
// coroutine the constructor waits for, so no test starts with it half open.
UploadEngine::UploadEngine() {
  clear_proxies();
  fx.engine->timeouts.http_upload = Millis{60'000};
  fx.engine->timeouts.http_upload_part = Millis{60'000};
  fx.connected_link();
  fx.engine->set_runtime(fx.runtime.executor());
  fx.runtime.run(open_db(fx.engine, (fx.store.path() / "app").string()));
}

UploadEngine::~UploadEngine() {
  // Done in the body, while the runtime that the closing coroutine needs still exists; members are
  // destroyed only afterwards.
  close_db();
  EXPECT_EQ(http.errors(), std::vector<std::string>{});
}

void UploadEngine::set_stores(std::vector<OssInfo> stores) {
  // Starts from fresh navigation data, so each field other than the store list has its default
  // value.
  NaviData navi;
  navi.oss_config = OssConfig{std::move(stores)};
  set_navi(std::move(navi));
}

void UploadEngine::set_navi(std::optional<NaviData> navi) {
  fx.runtime.run(navi_task(fx.engine, std::move(navi)));
}

void UploadEngine::close_db() {
  fx.runtime.run(close_db_task(fx.engine));
}

std::vector<std::string> UploadEngine::topics() const {
  std::vector<std::string> out;
  for (const auto& frame : fx.server.frames()) {
    // Publishes and other frames are left out: the result is the queries alone, in the order of
    // the server's frames.
    if (frame.type == frame_type::kQuery) out.push_back(frame.topic);
  }
  return out;
}

std::vector<std::string> UploadEngine::step_infos(std::size_t at_least) const {
  return infos_of(fx.logs, "P-sending_message-S", at_least);
}
std::vector<std::string> UploadEngine::upload_infos(std::size_t at_least) const {
  return infos_of(fx.logs, "P-file_uploading-S", at_least);
}

std::string UploadEngine::qiniu_host() const {
  return "http://127.0.0.1:" + std::to_string(http.port());
}

namespace {
std::unique_ptr<S3rverPeer>& s3rver_slot() {
  // A function-local static, empty until start_s3rver fills it.
  static std::unique_ptr<S3rverPeer> peer;
  return peer;
}
}  // namespace

void start_s3rver() {
  s3rver_slot() = std::make_unique<S3rverPeer>("bucket");
}
void stop_s3rver() {
  s3rver_slot().reset();
}
S3rverPeer& s3rver() {
  // Dereferenced unchecked, so it may be called only while the peer is running.
  return *s3rver_slot();
}

// The key is put into the URL as it is. A missing object comes back as text, "<GET failed: 404>",
// which a test can compare directly.
std::string s3rver_object(const std::string& key) {
  return testing::fetch(s3rver().host() + "/bucket/" + key);
}

// Signs anew on each call, so tests register a handler that calls it for each query instead of one
// stored answer.
Answer store_token() {
  const UploadTokenResult signing = s3rver_token("bucket");
  pb::PbGetUploadTokenResponse answer;
  answer.set_time(1);
  answer.set_token("qiniu-token");
  answer.set_minio_authorization(signing.minio_authorization);
  answer.set_minio_content_sha256(signing.minio_content_sha256);
  answer.set_minio_date(signing.minio_date);
  answer.set_minio_bucket_name(signing.minio_bucket_name);
  return Answer{.body = body_of(answer)};
}

Answer url_answer(std::string url) {
  pb::PbGetDownloadUrlResponse answer;
  answer.set_downloadurl(std::move(url));
  return Answer{.body = body_of(answer)};
}

}  // namespace vlim::test
