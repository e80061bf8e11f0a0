// The servers a C host program talks to, in a process of their own: the
// navigation service over TLS, a link server over TLS that the navigation
// answer names, and an HTTP server for downloads. It prints one line
//
//   navi=<URL> ca=<file> http=<URL> token=<login token> peer=<user id>
//
// (the file holds the root certificate the host must trust), serves until
// its standard input closes, then prints every refusal the servers recorded
// and exits 1 when there was one, else 0.
//
// The link server plays one session of the demo user: it accepts the
// Connect of the demo token (any other token is answered as a real server
// answers an unknown one), answers the queries an engine makes after
// connecting, acknowledges every message sent, pushes one text message from
// the second user after the first acknowledgement, and answers a history
// pull of a private conversation with the session's messages of that
// conversation. It takes the recall of a message it acknowledged and the
// delete of a burnt one. The hosts use the app key kAppKey.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proto/vmsp_msg.pb.h"
#include "tests/support/http_test_server.h"
#include "tests/support/navi_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"
#include "tests/support/vmsp_test_server.h"

namespace vlim::test {
namespace {

constexpr const char* kAppKey = "c-host-app-key";
constexpr const char* kToken = "demo-login-token";
constexpr const char* kUser = "demo-user";
constexpr const char* kPeer = "demo-peer";
// Where downloads live on the HTTP server.
constexpr std::string_view kFilePrefix = "/files/";
constexpr std::string_view kStallPrefix = "stall-";
constexpr auto kConfirmWait = std::chrono::seconds(10);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes bytes_of(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// The demo session's messages and the refusals the script itself makes.
class Session {
 public:
  explicit Session(VmspTestServer& vmsp) : vmsp_(vmsp) {}

  ~Session() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (pusher_.joinable()) pusher_.join();
  }

  void start() {
    vmsp_.on_connect([](const ReceivedFrame& f) {
      ConnectAnswer answer;
      answer.user_id = kUser;
      answer.connect_time = now_ms();
      if (f.token != kToken) answer.code = 4;  // token incorrect
      return answer;
    });
    // The offline pull finds nothing kept for the user.
    vmsp_.on_query("pullMsg", [](const ReceivedFrame&) {
      pb::PbPullMessageResponse page;
      page.set_recv_time(0);
      page.set_is_finished(1);
      return Answer{.body = bytes_of(page)};
    });
    vmsp_.on_query("qryPMsg", [this](const ReceivedFrame& f) { return history(f); });
    vmsp_.on_publish("", [this](const ReceivedFrame& f) { return acknowledge(f); });
    // A host's message functions: the recall of an acknowledged message and
    // the delete that ends a burn countdown.
    vmsp_.on_publish("recallMsg", [this](const ReceivedFrame& f) { return recall(f); });
    vmsp_.on_query("delMsg", [this](const ReceivedFrame& f) { return delete_messages(f); });
    pusher_ = std::thread([this] { push_after_first_ack(); });
  }

  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  Answer acknowledge(const ReceivedFrame& f) {
    pb::PbPostMessageRequest sent;
    const bool readable = sent.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()));
    std::lock_guard lock(mutex_);
    const std::int64_t at = now_ms();
    const std::string uid = "demo-uid-" + std::to_string(++acks_);
    if (!readable) {
      errors_.push_back("an unreadable message body on topic " + f.topic);
      return Answer{.status = 1};
    }
    pb::PbMessage kept;
    kept.set_sender_id(kUser);
    kept.set_conversation_type(1);
    kept.set_target_id(f.target_id);
    kept.set_object_name(sent.object_name());
    kept.set_content(sent.msg_content());
    kept.set_send_time(at);
    kept.set_attr_status(1);
    kept.set_msg_uid(uid);
    kept.set_direction(1);
    session_.push_back({f.target_id, std::move(kept)});
    changed_.notify_all();
    return Answer{.seconds = static_cast<std::uint32_t>(at / 1000),
                  .millis = static_cast<std::uint16_t>(at % 1000),
                  .msg_uid = uid};
  }

  // Reads the frame's body; an unreadable one is recorded as `what`.
  template <class Body>
  bool readable(const ReceivedFrame& f, Body& body, const char* what) {
    if (body.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) return true;
    std::lock_guard lock(mutex_);
    errors_.push_back(std::string("an unreadable ") + what);
    return false;
  }

  // A recall names a message this session acknowledged.
  Answer recall(const ReceivedFrame& f) {
    pb::PbRecallMessageRequest request;
    if (!readable(f, request, "recall")) return Answer{.status = 1};
    std::lock_guard lock(mutex_);
    // The command's content names the recalled message.
    for (const auto& [partner, message] : session_) {
      const std::string named = R"("messageUId":")" + message.msg_uid() + '"';
      if (message.sender_id() == kUser && request.msg_content().find(named) != std::string::npos) {
        return Answer{};
      }
    }
    errors_.push_back("a recall of an unknown message: " + request.msg_content());
    return Answer{.status = 1};
  }

  Answer delete_messages(const ReceivedFrame& f) {
    pb::PbDeleteMessageRequest request;
    return readable(f, request, "delete") ? Answer{} : Answer{.status = 1};
  }

  // The peer answers once the engine's first message was acknowledged.
  void push_after_first_ack() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ending_ || acks_ > 0; });
    if (ending_) return;
    pb::PbMessage reply;
    reply.set_sender_id(kPeer);
    reply.set_conversation_type(1);
    reply.set_object_name("VL:TxtMsg");
    reply.set_content(R"({"content":"hello from the peer"})");
    reply.set_send_time(now_ms());
    reply.set_attr_status(1);
    reply.set_msg_uid("demo-peer-uid-1");
    session_.push_back({kPeer, reply});
    lock.unlock();
    vmsp_.push(Push{.topic = "s_msg", .message_id = 1, .body = bytes_of(reply)});
  }

  // The session's messages of the conversation with the query's target.
  Answer history(const ReceivedFrame& f) {
    pb::PbPullHistoryMessageRequest request;
    if (!readable(f, request, "history request")) return Answer{.status = 1};
    pb::PbPullMessageResponse page;
    std::lock_guard lock(mutex_);
    for (const auto& [partner, message] : session_) {
      if (partner == f.target_id) *page.add_message_list() = message;
    }
    page.set_recv_time(now_ms());
    page.set_is_finished(1);
    return Answer{.body = bytes_of(page)};
  }

  VmspTestServer& vmsp_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  int acks_ = 0;
  std::vector<std::pair<std::string, pb::PbMessage>> session_;  // (partner, message)
  std::vector<std::string> errors_;
  std::thread pusher_;
};

int serve() {
  clear_proxies();
  TempDir dir;
  const std::string ca_file = dir.file("ca.pem");
  std::ofstream(ca_file) << test_certificates().ca_pem;

  VmspTestServer vmsp;
  const std::uint16_t vmsp_port = vmsp.listen(VmspTestServer::Behavior::Tls);
  Session session(vmsp);
  session.start();

  NaviTestServer navi(kAppKey, HttpTestServer::Transport::Tls);
  NaviAnswer answer;
  answer.user_id = kUser;
  answer.history_msg = "true";
  navi.answer_all(NaviReply::ok(answer.server(vmsp_port, 2, 1)));

  // Downloads: any name under the prefix, its body naming it; a name
  // starting "stall-" sends half of a larger body, then nothing more (a
  // download that only a pause or a cancel ends). A real file server
  // refuses the rest.
  HttpTestServer http;
  std::mutex http_mutex;
  std::vector<std::string> http_errors;
  http.handle([&](const HttpRequestRecord& request) {
    if (request.method == "GET" && request.target.starts_with(kFilePrefix) &&
        request.target.size() > kFilePrefix.size()) {
      const std::string name = request.target.substr(kFilePrefix.size());
      if (name.starts_with(kStallPrefix)) {
        return HttpReply::with(200, std::string(64 * 1024, 's')).as(HttpReply::Mode::StallMidBody);
      }
      return HttpReply::with(200, "demo file " + name);
    }
    std::lock_guard lock(http_mutex);
    http_errors.push_back("http: refused " + request.method + " " + request.target);
    return HttpReply::with(404);
  });

  std::printf("navi=%s ca=%s http=%s token=%s peer=%s\n", navi.base_url().c_str(), ca_file.c_str(),
              http.url("/files/").c_str(), kToken, kPeer);
  std::fflush(stdout);

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }

  std::vector<std::string> errors = navi.errors();
  for (auto& e : http.errors()) errors.push_back("http: " + e);
  {
    std::lock_guard lock(http_mutex);
    errors.insert(errors.end(), http_errors.begin(), http_errors.end());
  }
  for (auto& e : session.errors()) errors.push_back("session: " + e);
  const auto link = vmsp.no_errors(std::chrono::duration_cast<Millis>(kConfirmWait));
  if (!link) errors.push_back(std::string("link: ") + link.message());
  for (const auto& e : errors) std::fprintf(stderr, "peer_servers: %s\n", e.c_str());
  return errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace vlim::test

int main() {
  return vlim::test::serve();
}
