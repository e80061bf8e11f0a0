#pragma once
// The media upload tests' engine: a live link to the strict test server
// (which answers the token and URL queries), an open user database, the
// navigation data's store list, a form receiver for "qiniu" and s3rver for
// "minio". The coroutines run through upload_fixture.cpp.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/navi/navi_data.h"
#include "engine/src/network/http/uploader/media_upload_task.h"
#include "engine/src/platform/one_shot.h"
#include "engine/src/vmsp/message/inner_message_content_register.h"
#include "engine/src/vmsp/message/message_box.h"
#include "tests/support/http_test_server.h"
#include "tests/support/s3rver_peer.h"
#include "tests/support/transport_fixture.h"

namespace vlim::test {

// What the progress callback saw: the values in order, whether two calls
// overlapped, and whether any snapshot carried a remote URL.
class ProgressSeen {
 public:
  MediaUploadProgress callback();
  [[nodiscard]] std::vector<int> values() const;
  [[nodiscard]] bool overlapped() const;
  [[nodiscard]] bool saw_url() const;
  [[nodiscard]] std::vector<std::string> names() const;
  // Waits until `count` values have come.
  bool wait_count(std::size_t count, Millis within = kWait) const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// The outcome of an upload raced against a cancel: none when the cancel won.
using Raced = std::optional<Result<void>>;
std::future<Raced> start_upload(Runtime& rt, std::shared_ptr<EngineContext> engine,
                                std::shared_ptr<MessageBox> message, MediaUploadProgress progress,
                                OneShotReceiver<std::monostate> cancel);
Result<void> run_upload(Runtime& rt, std::shared_ptr<EngineContext> engine, MessageBox& message,
                        MediaUploadProgress progress);

using CustomRaced = std::optional<Result<std::string>>;
std::future<CustomRaced> start_custom_upload(Runtime& rt, MediaUploadHandler handler,
                                             MessageBox message, MediaUploadProgress progress,
                                             OneShotReceiver<std::monostate> cancel);

// A file message of the built-in kind with `path` as its local file.
MessageBox file_message(std::string path, std::string name = {});

class UploadEngine {
 public:
  UploadEngine();
  ~UploadEngine();

  void set_stores(std::vector<OssInfo> stores);
  void set_navi(std::optional<NaviData> navi);
  void close_db();
  // Topics of the queries the server received, in order.
  [[nodiscard]] std::vector<std::string> topics() const;
  // Infos of the "P-sending_message-S" and "P-file_uploading-S" records.
  // Waits until at least `at_least` have come.
  [[nodiscard]] std::vector<std::string> step_infos(std::size_t at_least) const;
  [[nodiscard]] std::vector<std::string> upload_infos(std::size_t at_least) const;
  [[nodiscard]] std::string qiniu_host() const;

  // Knows the built-in kinds, as an engine that sends them does.
  TransportFixture fx{
      test_timeouts(), {}, 4, false, InnerMessageContentRegister::support_message_type()};
  HttpTestServer http;
  TempDir dir;
};

// s3rver for a whole suite: started by its SetUpTestSuite, ended (by its
// process id) by its TearDownTestSuite.
void start_s3rver();
void stop_s3rver();
S3rverPeer& s3rver();
// The object's bytes on s3rver, or a marker when there is none.
std::string s3rver_object(const std::string& key);
// A token answer that serves the form upload and s3rver's signed requests.
Answer store_token();
Answer url_answer(std::string url);

}  // namespace vlim::test
