/*
 * Plays a strict navigation and statistics service on top of HttpTestServer: calls and reports are
 * checked field by field, and those that pass are recorded and answered as the test scripted. A
 * request enters State::handle on the server thread and goes to the navigation checks, a test's
 * route or the report checks; a failed check ends in State::fail, which notes the reason and
 * answers with it. The test scripts answers and reads records through NaviTestServer, sharing
 * State with the handler under one mutex and one condition variable. A reply is chosen while its
 * request is handled, so it must be scripted before the client sends.
 */
#include "tests/support/navi_test_server.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "common/base64.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

namespace vlim::test {
namespace {

// Paths are compared with the part of the target before "?", so these carry no query.
constexpr std::string_view kNaviPath = "/v2/navi.json";
constexpr std::string_view kActivePath = "/active.json";
constexpr std::string_view kPushTokenPath = "/setandroidpushtoken.json";
constexpr std::string_view kReportAgent = "vl-core-sdk/1.0.0";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::uint64_t kMaxNonce = 1'000'000'000;
// How long a held answer waits for release() at most, so that a test that
// forgets it fails instead of hanging.
constexpr std::chrono::seconds kMaxHold{60};

// The value 0 to 15 of a hex digit in either case, or -1, which form_decode takes as a malformed
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value that is already split off: "a%20b+c" gives "a b c". A "%" with fewer
// than two hex digits after it fails the whole text.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds are tested before each read, so an escape cut off by the end of the text ("%4")
      // yields -1 instead of a read past it.
      const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

HttpReply refuse(std::uint16_t status, std::string_view why) {
  return HttpReply::with(status, std::string(why));
}

// Digits only, with no sign or space, and at least one. The length limit also lets a caller
// convert the text without overflow, as the Nonce check does with 10 digits.
bool is_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The characters of UTF-8 `text` in reverse order (a byte that continues a
// character stays with its lead byte).
std::string reversed_characters(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < text.size();) {
    // The first byte is taken whatever it is, so the loop advances even on a stray continuation
    // byte. For "aé" (61 C3 A9) the pieces are 61 and C3 A9, and the result is C3 A9 61.
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  std::string out;
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
  return out;
}

// The digest in lower-case hex, 40 characters for SHA-1's 20 bytes; empty when OpenSSL reports a
// failure.
std::string sha1_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// The key serves as the IV too, as the report format wants. None when the key is not 16 bytes, the
// cipher text is empty or no whole number of blocks, or the padding is wrong.
std::optional<std::string> aes_128_cbc_decrypt(std::string_view key, std::string_view cipher) {
  if (key.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // One block more than the input, the room EVP_DecryptUpdate may ask for; the text is cut to its
  // real length at the end.
  std::string plain(cipher.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  int last = 0;
  // Padding is on by default, so the update holds back the last block and the final call checks
  // and strips its padding. For 32 bytes of cipher text the update writes 16 and the final call 0
  // to 15 more, placed after them at out + n.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &last) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(n + last));
  return plain;
}

// Each member with its string value, or its compact JSON text in document
// order when it is no string.
std::vector<std::pair<std::string, std::string>> member_texts(const common::json::Object& object) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : object.members) {
    const std::string* text = m.value.as_string();
    out.emplace_back(m.key,
                     text != nullptr ? *text : common::json::to_ordered_json(m.value).dump());
  }
  return out;
}

// Compares position by position, so the order counts: {"token", "type"} does not match {"type",
// "token"}. The size test comes first and keeps the index within the members.
bool keys_are(const common::json::Object& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  std::size_t i = 0;
  for (const auto key : keys) {
    if (object.members[i++].key != key) return false;
  }
  return true;
}

bool all_strings(const common::json::Object& object) {
  for (const auto& m : object.members) {
    if (!m.value.is_string()) return false;
  }
  return true;
}

}  // namespace

// Splits before decoding, so an escaped "&" or "=" inside a value stays data. "a=1&b=2=3" gives
// (a, 1) and (b, 2=3); a trailing "&" leaves an empty pair without "=" and fails the form.
std::optional<std::vector<std::pair<std::string, std::string>>> read_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // An empty body is a form without pairs; in the loop it would count as a pair without "=" and be
  // refused.
  if (body.empty()) return pairs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = body.find('&', start);
    const std::string_view pair =
        body.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = form_decode(pair.substr(0, eq));
    auto value = form_decode(pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) return pairs;
    start = amp + 1;
  }
}

NaviAnswer& NaviAnswer::server(std::uint16_t port, int protocol, int weight) {
  servers.push_back({"127.0.0.1:" + std::to_string(port), protocol, weight});
  return *this;
}

// Uses ordered_json so that members come out in the order they are set here.
std::string NaviAnswer::body() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["userId"] = user_id;
  // Made an array explicitly, so an answer without servers holds [] and not null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    list.push_back({{"addr", s.addr}, {"protocol", s.protocol}, {"weight", s.weight}});
  }
  j["serverAddr"] = std::move(list);
  const std::pair<const char*, const std::optional<std::string>*> switches[] = {
      {"openMp", &open_mp},           {"openUS", &open_us},
      {"openAnti", &open_anti},       {"repairHisMsg", &repair_his_msg},
      {"grpRRVer", &grp_rr_ver},      {"gifSize", &gif_size},
      {"videoTimes", &video_times},   {"kvStorage", &kv_storage},
      {"joinMChrm", &join_m_chrm},    {"historyMsg", &history_msg},
      {"chatroomMsg", &chatroom_msg},
  };
  for (const auto& [key, value] : switches) {
    // Parsed so that the text "60" becomes the number 60 and not a string. Text that is not JSON
    // makes parse throw here, in the test that builds the answer.
    if (*value) j[key] = nlohmann::ordered_json::parse(**value);
  }
  // Assigned without parsing: the client gets a string whose content is JSON, escaped once more by
  // dump().
  if (oss_config) j["ossConfig"] = *oss_config;
  if (active_server) j["activeServer"] = *active_server;
  return j.dump();
}

// Borrows the lookup of HttpRequestRecord, so names compare without case and the first of several
// lines wins.
std::optional<std::string> ReportCall::header(std::string_view name) const {
  HttpRequestRecord r;
  r.header_lines = header_lines;
  return r.header(name);
}

std::optional<std::string> ReportCall::member(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> NaviCall::header(std::string_view name) const {
  HttpRequestRecord r;
  r.header_lines = header_lines;
  return r.header(name);
}

// What the test thread and the handler share. app_key is set before the handler is installed and
// only read afterwards; m guards the other members.
struct NaviTestServer::State {
  std::string app_key;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  NaviReply fallback = NaviReply::ok(NaviAnswer{});
  // Used up from the front, one entry a call; once it is empty, fallback answers again. Entries of
  // per_token stay and serve repeated calls.
  std::deque<NaviReply> script;
  std::map<std::string, NaviReply> per_token;
  std::map<std::string, HttpTestServer::Handler> routes;
  std::vector<NaviCall> calls;
  std::vector<std::string> errors;
  // Set once and not reset, so an answer held after release() goes out without waiting.
  bool released = false;
  NaviReply report_fallback = NaviReply::with(200, R"({"code":200})");
  std::deque<NaviReply> report_script;
  std::vector<ReportCall> reports;

  // Takes m itself, so it must be called without the lock held: std::mutex is not recursive.
  HttpReply fail(std::uint16_t status, std::string why) {
    {
      std::lock_guard lock(m);
      errors.push_back(why);
      cv.notify_all();
    }
    return refuse(status, why);
  }

  // Routes are looked up only for paths other than the navigation path. They come before the
  // built-in reports, so a route for "/active.json" replaces that report's checks and recording.
  HttpReply handle(const HttpRequestRecord& r) {
    const auto arrived = std::chrono::steady_clock::now();
    const std::size_t q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    if (path != kNaviPath) {
      HttpTestServer::Handler route;
      {
        std::lock_guard lock(m);
        if (auto it = routes.find(path); it != routes.end()) route = it->second;
      }
      // Runs on a copy after the lock is released, so the route may call NaviTestServer methods
      // that lock m, and a slow route does not block the test's own calls.
      if (route) return route(r);
      if (path == kActivePath || path == kPushTokenPath) return handle_report(r, path);
      return fail(404, "no such path: " + path);
    }
    if (r.method != "POST") return fail(405, "navi: method " + r.method);
    if (query != "cloud=0" && query != "cloud=1") return fail(400, "navi: query \"" + query + "\"");
    // Both tests are needed: header() gives just the first value, so a second, different line
    // would go unnoticed without the count.
    if (r.count("appid") != 1 || r.header("appid") != app_key) {
      return fail(400, "navi: appid " + r.header("appid").value_or("<none>"));
    }
    if (r.count("vl-appkey") != 1 || r.header("vl-appkey") != app_key) {
      return fail(400, "navi: vl-appkey " + r.header("vl-appkey").value_or("<none>"));
    }
    if (r.count("VL-Negotiate") != 1) return fail(400, "navi: no single VL-Negotiate");
    const auto form = read_form(r.body);
    if (!form) return fail(400, "navi: body is no form: " + r.body);
    // The size is tested first, which makes the three indexed reads valid.
    if (form->size() != 3 || (*form)[0].first != "token" || (*form)[1].first != "v" ||
        (*form)[2].first != "p") {
      return fail(400, "navi: form keys are not token, v, p: " + r.body);
    }
    // Filled in the order NaviCall declares its members. substr(6) drops "cloud=", so "cloud=1" is
    // recorded as "1".
    NaviCall call{r.connection,
                  query.substr(6),
                  (*form)[0].second,
                  (*form)[1].second,
                  (*form)[2].second,
                  r.header_lines,
                  r.body,
                  arrived};
    NaviReply reply;
    {
      std::unique_lock lock(m);
      // A token's own answer leaves the script untouched, so calls with that token do not shift
      // the answers meant for others.
      if (auto it = per_token.find(call.token); it != per_token.end()) {
        reply = it->second;
      } else if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
      // Recorded before any hold, so a test can wait for the call with wait_calls() and then
      // decide when to release its answer.
      calls.push_back(std::move(call));
      cv.notify_all();
      // The wait gives up m while it sleeps, so release() and the readers can take it. After
      // kMaxHold the error is noted and the answer goes out all the same.
      if (reply.held && !cv.wait_for(lock, kMaxHold, [&] { return released; })) {
        errors.push_back("navi: a held answer was never released");
      }
    }
    return reply.reply;
  }

  // Refuses what the statistics service would, records the rest, and
  // answers from the report script.
  HttpReply handle_report(const HttpRequestRecord& r, const std::string& path) {
    // Filled in as the checks go on; a refused report returns through fail() before it reaches
    // reports.
    ReportCall call;
    call.path = path;
    call.header_lines = r.header_lines;
    call.body = r.body;
    call.arrived = std::chrono::steady_clock::now();
    // Starts each reason with the path less its slash, as in "active.json: method GET".
    const std::string what = path.substr(1) + ": ";
    if (r.method != "POST") return fail(405, what + "method " + r.method);
    if (r.count("User-Agent") != 1 || r.header("User-Agent") != kReportAgent) {
      return fail(400, what + "User-Agent " + r.header("User-Agent").value_or("<none>"));
    }
    if (r.count("Content-Type") != 1 || r.header("Content-Type") != kFormType) {
      return fail(400, what + "Content-Type " + r.header("Content-Type").value_or("<none>"));
    }
    // The readers return the reason for a refusal, so a value here means failure and none means
    // the report passed.
    if (auto why = path == kActivePath ? read_active(r, call) : read_push_token(r, call)) {
      return fail(400, what + *why);
    }
    NaviReply reply;
    {
      std::lock_guard lock(m);
      if (!report_script.empty()) {
        reply = std::move(report_script.front());
        report_script.pop_front();
      } else {
        reply = report_fallback;
      }
      reports.push_back(std::move(call));
      cv.notify_all();
    }
    return reply.reply;
  }

  // Why the device report is refused, or none.
  std::optional<std::string> read_active(const HttpRequestRecord& r, ReportCall& call) const {
    auto form = read_form(r.body);
    if (!form) return "body is no form: " + r.body;
    if (form->size() != 4 || (*form)[0].first != "deviceId" || (*form)[1].first != "appKey" ||
        (*form)[2].first != "timestamp" || (*form)[3].first != "deviceInfo") {
      return "form keys are not deviceId, appKey, timestamp, deviceInfo: " + r.body;
    }
    if ((*form)[1].second != app_key) return "appKey " + (*form)[1].second;
    if (!is_decimal((*form)[2].second, 19)) return "timestamp " + (*form)[2].second;
    auto info = common::json::parse_object((*form)[3].second);
    if (!info) return "deviceInfo is no JSON object: " + info.error().message;
    // Asked for separately from the parse, so a repeated key gets a reason of its own.
    if (info->first_duplicate() != nullptr) return "deviceInfo repeats a key";
    if (!all_strings(*info)) return "deviceInfo holds a value that is no string";
    call.members = member_texts(*info);
    call.form = std::move(*form);
    return std::nullopt;
  }

  // Why the push-token report is refused, or none.
  std::optional<std::string> read_push_token(const HttpRequestRecord& r, ReportCall& call) const {
    // Must come first: the reads below dereference header() without a test and rely on each of the
    // four being present.
    for (const char* name : {"App-Key", "Nonce", "Timestamp", "Signature"}) {
      if (r.count(name) != 1) return std::string("no single ") + name;
    }
    if (r.header("App-Key") != app_key) return "App-Key " + *r.header("App-Key");
    const std::string nonce = *r.header("Nonce");
    // The digit test runs before stoull, which would throw on other text. Ten digits are needed
    // for the limit itself; "1000000001" passes the digit test and fails the comparison.
    if (!is_decimal(nonce, 10) || std::stoull(nonce) > kMaxNonce) return "Nonce " + nonce;
    const std::string timestamp = *r.header("Timestamp");
    // At least 8 digits, because the key below takes the last 8 characters.
    if (!is_decimal(timestamp, 19) || timestamp.size() < 8) return "Timestamp " + timestamp;
    // For the app key "abc", Nonce "7" and Timestamp "1700000000000" the hashed text is
    // "cba71700000000000".
    const std::string expected = sha1_hex(reversed_characters(app_key) + nonce + timestamp);
    if (r.header("Signature") != expected) return "Signature does not match";
    if (app_key.size() < 8) return "app key too short for a key";
    auto cipher = common::base64::decode_strict(r.body);
    if (!cipher) return "body is no strict Base64";
    call.cipher_length = cipher->size();
    // Eight bytes from each side make the 16 that AES-128 needs: "abcdefgh12" with "1700000012345"
    // gives "abcdefgh00012345". The length checks above keep both substr calls in range.
    const std::string key = app_key.substr(0, 8) + timestamp.substr(timestamp.size() - 8);
    auto plain = aes_128_cbc_decrypt(key, *cipher);
    if (!plain) return "body does not decrypt";
    auto doc = common::json::parse_object(*plain);
    if (!doc) return "document is no JSON object: " + doc.error().message;
    if (!keys_are(*doc,
                  {"deviceId", "osVersion", "sdkVersion", "packageName", "os", "tokenList"})) {
      return "document keys: " + *plain;
    }
    // keys_are has fixed the positions, so members 0 to 4 are the string fields and member 5 is
    // tokenList.
    for (std::size_t i = 0; i < 5; ++i) {
      if (!doc->members[i].value.is_string()) return "document: " + doc->members[i].key;
    }
    const auto* list = doc->members[5].value.as_array();
    if (list == nullptr) return "tokenList is no array";
    // An empty list passes; only entries that are present are checked.
    for (const auto& entry : *list) {
      const auto* object = entry.as_object();
      if (object == nullptr || !keys_are(*object, {"type", "token"}) || !all_strings(*object)) {
        return "tokenList entry: " + *plain;
      }
    }
    call.members = member_texts(*doc);
    call.document = std::move(*plain);
    return std::nullopt;
  }
};

// The handler holds its own shared_ptr to the state, so the state lives as long as the handler
// does. The app key is stored before the handler is installed, since a request may be handled from
// then on.
NaviTestServer::NaviTestServer(std::string app_key, HttpTestServer::Transport transport)
    : state_(std::make_shared<State>()), http_(transport) {
  state_->app_key = std::move(app_key);
  http_.handle([state = state_](const HttpRequestRecord& r) { return state->handle(r); });
}

// Wakes a handler still waiting on a held answer before http_ is destroyed; otherwise it could
// stay in its wait for up to kMaxHold.
NaviTestServer::~NaviTestServer() {
  release();
}

std::string NaviTestServer::navi_url(int cloud) const {
  return http_.url(std::string(kNaviPath) + "?cloud=" + std::to_string(cloud));
}

std::string NaviTestServer::base_url() const {
  std::string url = http_.url("/");
  // Drops the "/" of the target, so a path can be appended without doubling it.
  url.pop_back();
  return url;
}

void NaviTestServer::answer_all(NaviReply reply) {
  std::lock_guard lock(state_->m);
  state_->fallback = std::move(reply);
}

// Appends to what is left of the script; it does not replace it.
void NaviTestServer::answer_next(std::vector<NaviReply> replies) {
  std::lock_guard lock(state_->m);
  for (auto& r : replies) state_->script.push_back(std::move(r));
}

void NaviTestServer::answer_token(std::string token, NaviReply reply) {
  std::lock_guard lock(state_->m);
  state_->per_token.insert_or_assign(std::move(token), std::move(reply));
}

void NaviTestServer::release() {
  std::lock_guard lock(state_->m);
  state_->released = true;
  state_->cv.notify_all();
}

// A second route for the same path replaces the first.
void NaviTestServer::add_route(std::string path, HttpTestServer::Handler handler) {
  std::lock_guard lock(state_->m);
  state_->routes.insert_or_assign(std::move(path), std::move(handler));
}

void NaviTestServer::answer_reports_all(NaviReply reply) {
  std::lock_guard lock(state_->m);
  state_->report_fallback = std::move(reply);
}

void NaviTestServer::answer_reports_next(std::vector<NaviReply> replies) {
  std::lock_guard lock(state_->m);
  for (auto& r : replies) state_->report_script.push_back(std::move(r));
}

std::vector<ReportCall> NaviTestServer::report_calls() const {
  std::lock_guard lock(state_->m);
  return state_->reports;
}

// Counts accepted reports since the server started, not since this call, so it returns at once
// when enough have come. Refused ones do not count and appear in errors().
bool NaviTestServer::wait_report_calls(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, within, [&] { return state_->reports.size() >= count; });
}

std::vector<NaviCall> NaviTestServer::calls() const {
  std::lock_guard lock(state_->m);
  return state_->calls;
}

// Counts as wait_report_calls does; a held call is included while its answer is still waiting.
bool NaviTestServer::wait_calls(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, within, [&] { return state_->calls.size() >= count; });
}

std::vector<std::string> NaviTestServer::errors() const {
  // The HTTP server's errors come first and the refusals follow, so the list is not in order of
  // time. They are fetched before m is locked, which keeps that call outside the lock.
  std::vector<std::string> all = http_.errors();
  std::lock_guard lock(state_->m);
  all.insert(all.end(), state_->errors.begin(), state_->errors.end());
  return all;
}

}  // namespace vlim::test
