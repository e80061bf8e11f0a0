#pragma once
// A navigation service for tests, on the in-process HTTP(S) server: a test
// starts one per navigation URL. It behaves like a strict real service:
//
// - "POST /v2/navi.json" must carry the query "cloud=0" or "cloud=1"; the
//   body is read as a form the way form readers do (percent escapes decoded,
//   "+" read as a space) and must hold exactly the keys token, v and p in
//   this order; "appid" and "vl-appkey" must equal the configured app key and
//   "VL-Negotiate" must be present. Each call is recorded with its decoded
//   values, its raw header lines and body, and its arrival time.
// - The statistics service's two reports, which a navigation host also
//   serves: "POST /active.json" (the weekly device report) and
//   "POST /setandroidpushtoken.json" (the push-token report); see ReportCall
//   for what each must carry.
// - Other paths are served by routes a test adds; anything else is refused.
//
// Every refusal is answered 400 or 404 and added to errors(), together with
// the HTTP server's own; a test asserts the list is empty unless it injects
// that fault. Answers come from a script: per token, else per call in order,
// else the default; each may be a status and body, a delay, no answer at all,
// a close in the middle of the body, or an answer held until release(). The
// reports have a script of their own (answer_reports_*), {"code":200} by
// default.
//
// It never links engine code: NaviAnswer writes the answer JSON itself, and
// the push-token report is checked with its own SHA-1 and AES calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_test_server.h"

namespace vlim::test {

// The (name, value) pairs of an application/x-www-form-urlencoded text as a
// form reader takes them: split at "&", then at the first "=", "+" read as a
// space and "%XX" decoded. None when an escape is malformed (a "%" without
// two hex digits) or a pair has no "=".
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> read_form(
    std::string_view body);

// One messaging server of a navigation answer.
struct NaviServerEntry {
  std::string addr;  // "127.0.0.1:<port>"
  int protocol = 1;  // 1 TCP, 2 TLS
  int weight = 1;
};

// Builds a navigation answer body.
struct NaviAnswer {
  std::int64_t code = 200;
  std::string user_id = "navi-user";
  std::vector<NaviServerEntry> servers;
  // The switches the connection lifecycle reads, as their JSON text ("1",
  // "true", "60"); left out when absent.
  std::optional<std::string> open_mp;         // "openMp"
  std::optional<std::string> open_us;         // "openUS"
  std::optional<std::string> open_anti;       // "openAnti"
  std::optional<std::string> repair_his_msg;  // "repairHisMsg"
  std::optional<std::string> grp_rr_ver;      // "grpRRVer"
  std::optional<std::string> gif_size;        // "gifSize"
  std::optional<std::string> video_times;     // "videoTimes"
  std::optional<std::string> kv_storage;      // "kvStorage"
  std::optional<std::string> join_m_chrm;     // "joinMChrm"
  std::optional<std::string> history_msg;     // "historyMsg"
  std::optional<std::string> chatroom_msg;    // "chatroomMsg"
  std::optional<std::string> oss_config;      // the "ossConfig" text (JSON held in a string)
  std::optional<std::string> active_server;   // "activeServer": the statistics service

  // A link listener on 127.0.0.1.
  NaviAnswer& server(std::uint16_t port, int protocol = 1, int weight = 1);
  // The answer as the service writes it.
  [[nodiscard]] std::string body() const;
};

// What the service answers one call with.
struct NaviReply {
  HttpReply reply;
  bool held = false;  // answered only once NaviTestServer::release() is called

  static NaviReply with(std::uint16_t status, std::string body = {}) {
    return NaviReply{HttpReply::with(status, std::move(body))};
  }
  static NaviReply ok(const NaviAnswer& answer) { return with(200, answer.body()); }
  // Never answers; the connection stays open.
  static NaviReply silent() {
    NaviReply r;
    r.reply.mode = HttpReply::Mode::Silent;
    return r;
  }
  // The head and half of the body, then the connection closes.
  static NaviReply cut(std::string body) {
    NaviReply r = with(200, std::move(body));
    r.reply.mode = HttpReply::Mode::DropMidBody;
    return r;
  }
  NaviReply& after(std::chrono::milliseconds delay) {
    reply.delay = delay;
    return *this;
  }
  NaviReply& hold() {
    held = true;
    return *this;
  }
};

// One navigation call as the service read it.
struct NaviCall {
  int connection = 0;  // of the HTTP server, 1-based
  std::string cloud;   // "0" or "1"
  std::string token;   // decoded form values
  std::string v;
  std::string p;
  std::vector<std::string> header_lines;  // as received
  std::string body;                       // raw
  std::chrono::steady_clock::time_point arrived;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One report as the statistics service read it.
//
// "/active.json" must carry "User-Agent: vl-core-sdk/1.0.0" and
// "Content-Type: application/x-www-form-urlencoded", each once; its body is a
// form of exactly deviceId, appKey (the configured app key), timestamp
// (decimal) and deviceInfo, in this order, and deviceInfo a JSON object of
// string members, read strictly (no duplicate key).
//
// "/setandroidpushtoken.json" must carry the same two headers and App-Key
// (the configured app key), Nonce (decimal, 0 to 1,000,000,000), Timestamp
// (decimal, at least 8 digits) and Signature, the lower-case hex SHA-1 of the
// app key's characters reversed, the Nonce and the Timestamp. The body must
// be strict Base64 of AES-128-CBC (PKCS#7) ciphertext under the key and IV
// "first 8 bytes of the app key + last 8 characters of the Timestamp", and
// the plain text a JSON object of exactly deviceId, osVersion, sdkVersion,
// packageName, os (strings) and tokenList (an array of objects of exactly the
// strings type and token), in this order.
struct ReportCall {
  std::string path;                       // "/active.json" or "/setandroidpushtoken.json"
  std::vector<std::string> header_lines;  // as received
  std::string body;                       // raw
  // "/active.json": the decoded form pairs.
  std::vector<std::pair<std::string, std::string>> form;
  // deviceInfo, or the decrypted document: each member in document order
  // with its string value, or its compact JSON text when it is no string.
  std::vector<std::pair<std::string, std::string>> members;
  std::string document;  // the decrypted text
  std::size_t cipher_length = 0;
  std::chrono::steady_clock::time_point arrived;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> member(std::string_view key) const;
};

class NaviTestServer {
 public:
  explicit NaviTestServer(std::string app_key,
                          HttpTestServer::Transport transport = HttpTestServer::Transport::Plain);
  ~NaviTestServer();
  NaviTestServer(const NaviTestServer&) = delete;
  NaviTestServer& operator=(const NaviTestServer&) = delete;

  // "http://127.0.0.1:<port>/v2/navi.json?cloud=<cloud>" ("https" with TLS).
  [[nodiscard]] std::string navi_url(int cloud = 0) const;
  // "http://127.0.0.1:<port>": a server text the engine completes with a path.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::uint16_t port() const { return http_.port(); }

  // The answer of every call the script does not name (default: 200 with a
  // minimal valid answer).
  void answer_all(NaviReply reply);
  // The answers of the next calls, in order.
  void answer_next(std::vector<NaviReply> replies);
  // The answer of every call with this token; before the per-call script.
  void answer_token(std::string token, NaviReply reply);
  // Lets held answers go, now and from now on.
  void release();

  // Requests to `path` (the target without its query) go to `handler`; for
  // the other services a test gives this host.
  void add_route(std::string path, HttpTestServer::Handler handler);

  // The answers of reports the script does not name (default {"code":200}),
  // and of the next reports, in order; a report's answer may be silent.
  void answer_reports_all(NaviReply reply);
  void answer_reports_next(std::vector<NaviReply> replies);
  [[nodiscard]] std::vector<ReportCall> report_calls() const;
  bool wait_report_calls(std::size_t count, std::chrono::milliseconds within) const;

  [[nodiscard]] std::vector<NaviCall> calls() const;
  bool wait_calls(std::size_t count, std::chrono::milliseconds within) const;
  // True once HTTP connection `connection` has closed.
  bool wait_closed(int connection, std::chrono::milliseconds within) const {
    return http_.wait_closed(connection, within);
  }
  // Every refusal, the HTTP server's own included.
  [[nodiscard]] std::vector<std::string> errors() const;
  [[nodiscard]] HttpTestServer& http() { return http_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpTestServer http_;
};

}  // namespace vlim::test
