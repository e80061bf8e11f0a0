#include "tests/support/navi_test_server.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vlim::test {
namespace {

constexpr std::string_view kNaviPath = "/v2/navi.json";
// How long a held answer waits for release() at most, so that a test that
// forgets it fails instead of hanging.
constexpr std::chrono::seconds kMaxHold{60};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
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

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> read_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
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

std::string NaviAnswer::body() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["userId"] = user_id;
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : servers) {
    list.push_back({{"addr", s.addr}, {"protocol", s.protocol}, {"weight", s.weight}});
  }
  j["serverAddr"] = std::move(list);
  const std::pair<const char*, const std::optional<std::string>*> switches[] = {
      {"openMp", &open_mp},         {"openUS", &open_us},
      {"openAnti", &open_anti},     {"repairHisMsg", &repair_his_msg},
      {"grpRRVer", &grp_rr_ver},    {"gifSize", &gif_size},
      {"videoTimes", &video_times}, {"kvStorage", &kv_storage},
      {"joinMChrm", &join_m_chrm},  {"historyMsg", &history_msg},
  };
  for (const auto& [key, value] : switches) {
    if (*value) j[key] = nlohmann::ordered_json::parse(**value);
  }
  if (oss_config) j["ossConfig"] = *oss_config;
  if (active_server) j["activeServer"] = *active_server;
  return j.dump();
}

std::optional<std::string> NaviCall::header(std::string_view name) const {
  HttpRequestRecord r;
  r.header_lines = header_lines;
  return r.header(name);
}

struct NaviTestServer::State {
  std::string app_key;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  NaviReply fallback = NaviReply::ok(NaviAnswer{});
  std::deque<NaviReply> script;
  std::map<std::string, NaviReply> per_token;
  std::map<std::string, HttpTestServer::Handler> routes;
  std::vector<NaviCall> calls;
  std::vector<std::string> errors;
  bool released = false;

  HttpReply fail(std::uint16_t status, std::string why) {
    {
      std::lock_guard lock(m);
      errors.push_back(why);
      cv.notify_all();
    }
    return refuse(status, why);
  }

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
      if (route) return route(r);
      return fail(404, "no such path: " + path);
    }
    if (r.method != "POST") return fail(405, "navi: method " + r.method);
    if (query != "cloud=0" && query != "cloud=1") return fail(400, "navi: query \"" + query + "\"");
    if (r.count("appid") != 1 || r.header("appid") != app_key) {
      return fail(400, "navi: appid " + r.header("appid").value_or("<none>"));
    }
    if (r.count("vl-appkey") != 1 || r.header("vl-appkey") != app_key) {
      return fail(400, "navi: vl-appkey " + r.header("vl-appkey").value_or("<none>"));
    }
    if (r.count("VL-Negotiate") != 1) return fail(400, "navi: no single VL-Negotiate");
    const auto form = read_form(r.body);
    if (!form) return fail(400, "navi: body is no form: " + r.body);
    if (form->size() != 3 || (*form)[0].first != "token" || (*form)[1].first != "v" ||
        (*form)[2].first != "p") {
      return fail(400, "navi: form keys are not token, v, p: " + r.body);
    }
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
      if (auto it = per_token.find(call.token); it != per_token.end()) {
        reply = it->second;
      } else if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
      calls.push_back(std::move(call));
      cv.notify_all();
      if (reply.held && !cv.wait_for(lock, kMaxHold, [&] { return released; })) {
        errors.push_back("navi: a held answer was never released");
      }
    }
    return reply.reply;
  }
};

NaviTestServer::NaviTestServer(std::string app_key, HttpTestServer::Transport transport)
    : state_(std::make_shared<State>()), http_(transport) {
  state_->app_key = std::move(app_key);
  http_.handle([state = state_](const HttpRequestRecord& r) { return state->handle(r); });
}

NaviTestServer::~NaviTestServer() {
  release();
}

std::string NaviTestServer::navi_url(int cloud) const {
  return http_.url(std::string(kNaviPath) + "?cloud=" + std::to_string(cloud));
}

std::string NaviTestServer::base_url() const {
  std::string url = http_.url("/");
  url.pop_back();
  return url;
}

void NaviTestServer::answer_all(NaviReply reply) {
  std::lock_guard lock(state_->m);
  state_->fallback = std::move(reply);
}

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

void NaviTestServer::add_route(std::string path, HttpTestServer::Handler handler) {
  std::lock_guard lock(state_->m);
  state_->routes.insert_or_assign(std::move(path), std::move(handler));
}

std::vector<NaviCall> NaviTestServer::calls() const {
  std::lock_guard lock(state_->m);
  return state_->calls;
}

bool NaviTestServer::wait_calls(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, within, [&] { return state_->calls.size() >= count; });
}

std::vector<std::string> NaviTestServer::errors() const {
  std::vector<std::string> all = http_.errors();
  std::lock_guard lock(state_->m);
  all.insert(all.end(), state_->errors.begin(), state_->errors.end());
  return all;
}

}  // namespace vlim::test
