/*
 * Turns navigation answers into NaviData and moves NaviData to and from its cached text.
 * from_navi_str reads the server's answer leniently: apart from the code, the user id and the
 * entries of a "serverAddr" array, a field it cannot use becomes none or a default. to_json_string
 * writes the record under a second set of key names, and from_json_str reads those back strictly
 * through CachedReader, where one bad field rejects the whole record. A field added to the cache
 * therefore needs the same key and type in both of these.
 */
#include "engine/src/navi/navi_data.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

namespace vlim {

namespace json = common::json;

// Protocols 5 and 6 are WebSocket links and need a URL scheme; for any other number the address is
// given as it stands.
std::string ServerAddr::connectable_addr() const {
  switch (protocol) {
    case 6: return "wss://" + addr;
    case 5: return "ws://" + addr;
    default: return addr;
  }
}

// The server may send a switch as true/false or as 1/0. Anything else, such as 2 or the text "1",
// gives none and not false, so callers can tell unknown from off.
std::optional<bool> as_int_bool(const json::Value& value) {
  if (auto b = value.as_bool()) return *b;
  if (auto n = value.as_integer<std::int64_t>()) {
    if (*n == 1) return true;
    if (*n == 0) return false;
  }
  return std::nullopt;
}

std::optional<std::string> as_string(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return std::nullopt;
}

namespace {

// "Integer": a JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> as_i64(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  return value->as_integer<std::int64_t>();
}

// A missing key and a value of the wrong kind both end as none; text and integer below treat their
// keys the same way.
std::optional<bool> flag(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr ? std::nullopt : as_int_bool(*v);
}

std::optional<std::string> text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v == nullptr ? std::nullopt : as_string(*v);
}

std::optional<std::int64_t> integer(const json::Object& o, std::string_view key) {
  return as_i64(o.find(key));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty input gives one empty piece. The pieces are views into the input, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = s.find(sep);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

// Sorts by an integer key, keeping the order of equal keys. (Written on
// top of std::sort: std::stable_sort's buffer helper is deprecated in some
// standard library and compiler pairings and breaks -Werror builds.)
template <class T, class Key>
void stable_sort_by(std::vector<T>& list, Key key) {
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not elements, and breaks ties by position, which makes the order total and so
  // stable. Keys 2, 1, 2 give the positions 1, 0, 2.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = key(list[a]);
    const auto kb = key(list[b]);
    return ka != kb ? ka < kb : a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  // Each position occurs exactly once in order, so no element is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

void sort_by_weight(std::vector<ServerAddr>& list) {
  stable_sort_by(list, [](const ServerAddr& a) { return a.weight; });
}

// The version 1 server list: "server", then the pieces of "bs".
std::vector<ServerAddr> server_list_v1(const json::Object& o) {
  std::vector<std::string> candidates;
  // "server" goes first, so if "bs" names the same host again, the later copy is the one dropped.
  if (auto server = text(o, "server"); server && !server->empty()) candidates.push_back(*server);
  if (auto bs = text(o, "bs")) {
    for (std::string_view piece : split(*bs, ',')) {
      piece = trim(piece);
      if (!piece.empty()) candidates.emplace_back(piece);
    }
  }
  const auto open_tls = integer(o, "openTLS");
  // A missing or non-integer "openTLS" gives protocol 1; any integer but 0 gives 2. The one value
  // applies to every host in the list.
  const std::int64_t protocol = open_tls && *open_tls != 0 ? 2 : 1;
  const auto n = static_cast<std::int64_t>(candidates.size());
  std::vector<ServerAddr> list;
  // Hosts already taken; a long list of them stays linear.
  std::unordered_set<std::string_view> seen;
  seen.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    // The set holds views into the strings of candidates, so that vector must not change while
    // this loop runs.
    if (!seen.insert(candidate).second) {
      std::fprintf(stdout, "cmp V1 serverAddr has duplicated, addr:%s\n", candidate.c_str());
      continue;
    }
    // Weights count down from the number of candidates, duplicates included, by one for each host
    // kept: candidates a, b, a, c give a 4, b 3 and c 2.
    list.push_back({candidate, protocol, n - static_cast<std::int64_t>(list.size())});
  }
  return list;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parse_priority(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // Only one sign is taken off. The rest is read as unsigned, which accepts no sign of its own,
    // so "--5" and "+-5" fail.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Rejects an overflow of 64 bits as well as trailing characters: "5x" stops at the x, before the
  // end of the text.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > kMax) return std::nullopt;
  // The negative side reaches one further, so -9223372036854775808 is accepted while
  // +9223372036854775808 is not.
  if (negative && magnitude > kMax + 1) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the smallest value. For 5 the
  // difference wraps to 18446744073709551611, which converts to -5.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// "ossConfig": a text holding a JSON array of objects, each naming one store
// and its priority "p". Any bad element makes the whole configuration absent.
std::optional<OssConfig> read_oss_config(const json::Object& o) {
  // For example, [{"x":"h1","p":"2"},{"y":"h2","p":"1"}] gives y with host h2 first, then x with
  // host h1. An empty array gives a configuration with no stores, which is not the same as none.
  const auto raw = text(o, "ossConfig");
  if (!raw) return std::nullopt;
  auto parsed = json::parse(*raw);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  OssConfig config;
  for (const json::Value& element : *parsed->as_array()) {
    const json::Object* object = element.as_object();
    if (object == nullptr) return std::nullopt;
    // Members in ascending key order, a repeated key keeping its last value.
    std::map<std::string_view, const json::Value*> members;
    for (const json::Member& m : object->members) members[m.key] = &m.value;
    OssInfo info;
    for (const auto& [key, value] : members) {
      const std::string* s = value->as_string();
      // Each member must be text, the priority included: "p":"1" is read, while "p":1 drops the
      // whole configuration.
      if (s == nullptr) return std::nullopt;
      if (key == "p") {
        const auto priority = parse_priority(*s);
        if (!priority) return std::nullopt;
        info.priority = *priority;
      } else {
        // If an object holds several keys besides "p", the last in ascending key order sets both
        // vendor and host.
        info.vendor = std::string(key);
        info.host = *s;
      }
    }
    config.oss_info_vec.push_back(std::move(info));
  }
  // Lowest priority number first; stores of equal priority keep the order the server gave them.
  stable_sort_by(config.oss_info_vec, [](const OssInfo& i) { return i.priority; });
  return config;
}

std::optional<Location> read_location(const json::Object& o) {
  const auto raw = text(o, "location");
  if (!raw) return std::nullopt;
  auto parsed = json::parse(*raw);
  if (!parsed) return std::nullopt;
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return std::nullopt;
  // The nested object must say whether it is configured; without a usable "configure" the whole
  // location is none.
  const auto configure = flag(*object, "configure");
  if (!configure) return std::nullopt;
  Location loc;
  loc.configure = configure;
  // When switched off, the other fields stay none, even if the server sent values for them.
  if (!*configure) return loc;
  // Entries that are not integers are skipped. A missing or unusable list gives an empty list
  // here, not none.
  std::vector<std::int64_t> types;
  if (const json::Value* v = object->find("conversationTypes"); v != nullptr && v->is_array()) {
    for (const json::Value& e : *v->as_array()) {
      if (auto n = e.as_integer<std::int64_t>()) types.push_back(*n);
    }
  }
  loc.conv_types = std::move(types);
  loc.distance_filter = integer(*object, "distanceFilter");
  loc.max_participant = integer(*object, "maxParticipant");
  loc.refresh_interval = integer(*object, "refreshInterval");
  return loc;
}

std::optional<LogPolicy> read_log_policy(const json::Object& o) {
  const auto raw = text(o, "logPolicy");
  if (!raw) return std::nullopt;
  auto parsed = json::parse(*raw);
  if (!parsed) return std::nullopt;
  LogPolicy policy;
  // Valid JSON that is not an object still gives a policy, with all its fields none; text that is
  // not JSON gives no policy at all.
  if (const json::Object* object = parsed->as_object()) {
    policy.url = text(*object, "url");
    policy.level = integer(*object, "level");
    policy.interval = integer(*object, "itv");
    policy.times = integer(*object, "times");
  }
  return policy;
}

std::optional<std::vector<std::string>> read_exclude_log_tag(const json::Object& o) {
  auto raw = text(o, "excludeLogTag");
  if (!raw) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    // Drops a single space after each comma and keeps other spaces, since they may belong to a
    // tag: "a, b,  c" gives "a", "b" and " c".
    if ((*raw)[i] == ',' && i + 1 < raw->size() && (*raw)[i + 1] == ' ') {
      joined += ',';
      ++i;
    } else {
      joined += (*raw)[i];
    }
  }
  std::vector<std::string> tags;
  for (std::string_view piece : split(joined, ',')) {
    if (!piece.empty()) tags.emplace_back(piece);
  }
  // A text with nothing but commas ends as none, the same as a missing key.
  if (tags.empty()) return std::nullopt;
  return tags;
}

std::optional<std::string> read_statistic_server(const json::Object& o) {
  if (const json::Value* active = o.find("active"); active != nullptr && active->is_object()) {
    if (const json::Value* addrs = active->as_object()->find("addrs");
        addrs != nullptr && addrs->is_array()) {
      std::vector<ServerAddr> list;
      for (const json::Value& e : *addrs->as_array()) {
        // A malformed entry is skipped here, whereas one in "serverAddr" rejects the whole answer.
        if (auto addr = ServerAddr::new_from_value(e)) list.push_back(std::move(*addr));
      }
      sort_by_weight(list);
      // The smallest weight wins, and the earlier entry on a tie: weights 5 and 2 give the address
      // with 2. With no usable entry, the plain "activeServer" text is tried next.
      if (!list.empty()) return list.front().addr;
    }
  }
  if (auto server = text(o, "activeServer"); server && !server->empty()) return server;
  return std::nullopt;
}

}  // namespace

std::optional<ServerAddr> ServerAddr::new_from_value(const json::Value& value) {
  const json::Object* o = value.as_object();
  if (o == nullptr) return std::nullopt;
  auto addr = text(*o, "addr");
  const auto protocol = integer(*o, "protocol");
  const auto weight = integer(*o, "weight");
  // All three members are required; an entry with a missing or mistyped one is none, and the
  // caller decides what that means for its list.
  if (!addr || !protocol || !weight) return std::nullopt;
  return ServerAddr{std::move(*addr), *protocol, *weight};
}

std::optional<NaviData> NaviData::from_navi_str(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::nullopt;
  const json::Object* o = parsed->as_object();
  if (o == nullptr) return std::nullopt;

  NaviData navi;
  const auto code = integer(*o, "code");
  auto user_id = text(*o, "userId");
  // Only the presence and type of these two are checked. The value of code is stored without being
  // judged here.
  if (!code || !user_id) return std::nullopt;
  navi.code = *code;
  navi.user_id = std::move(*user_id);

  std::vector<ServerAddr> servers;
  // An array here decides the format, even an empty one, which leaves the server list empty. If
  // the key is missing or holds something else, the version 1 fields are read instead.
  if (const json::Value* v2 = o->find("serverAddr"); v2 != nullptr && v2->is_array()) {
    for (const json::Value& e : *v2->as_array()) {
      auto addr = ServerAddr::new_from_value(e);
      // One bad entry refuses the whole answer, so the server list is never silently shortened.
      if (!addr) return std::nullopt;
      servers.push_back(std::move(*addr));
    }
  } else {
    servers = server_list_v1(*o);
  }
  sort_by_weight(servers);
  // Both lists start out equal and sorted by ascending weight. The first takes a copy, because the
  // second is moved from the same vector.
  navi.origin_server_addr_vec = servers;
  navi.server_addr_vec = std::move(servers);

  navi.voip_call_info = text(*o, "voipCallInfo");
  navi.oss_config = read_oss_config(*o);
  navi.location = read_location(*o);
  // The same key also fills open_mp further down; the two fields are cached separately, under
  // their own names.
  navi.public_service = flag(*o, "openMp");
  navi.open_anti = flag(*o, "openAnti");
  navi.user_setting = flag(*o, "openUS");
  navi.group_message_limit = flag(*o, "grpMsgLimit");
  navi.history_message = flag(*o, "historyMsg");
  navi.chatroom_message = flag(*o, "chatroomMsg");
  navi.multi_chatroom = flag(*o, "joinMChrm");
  navi.is_private_cloud = flag(*o, "type");
  navi.connection_strategy = flag(*o, "connPolicy");
  navi.translation_url = text(*o, "aiAddr");
  navi.translation_open = flag(*o, "openTranslation");
  navi.translation_speech = flag(*o, "openSpeech");
  // A limit beyond 32 bits would wrap (possibly to 0 and refuse every short
  // video): it takes the default instead.
  const auto video = integer(*o, "videoTimes");
  // 0 and negative values take the default as well; the largest limit kept is 4294967295.
  navi.upload_video_time_limit =
      video && *video > 0 && *video <= std::numeric_limits<std::uint32_t>::max()
          ? static_cast<std::uint32_t>(*video)
          : kDefaultVideoTimeLimit;
  navi.ext_kit_switch = flag(*o, "extkitSwitch");
  navi.gif_max_size = integer(*o, "gifSize");
  navi.open_http_dns = flag(*o, "openHttpDNS");
  navi.chatroom_kv_storage = flag(*o, "kvStorage");
  navi.log_switch = flag(*o, "logSwitch");
  navi.log_policy = read_log_policy(*o);
  navi.group_read_receipt_version = integer(*o, "grpRRVer");
  navi.exclude_log_tag = read_exclude_log_tag(*o);
  navi.repair_history_msg = integer(*o, "repairHisMsg");
  navi.enable_ultra_group = flag(*o, "ugMsg");
  navi.data_center = text(*o, "dc");
  navi.log_server = text(*o, "logServer");
  // Held in memory only: to_json_string leaves this field out.
  navi.jwt_token = text(*o, "jwt");
  navi.open_mp = flag(*o, "openMp");
  navi.open_gzip = flag(*o, "openGzip");
  navi.statistic_server = read_statistic_server(*o);
  return navi;
}

namespace {

using Ordered = nlohmann::ordered_json;

// Writes none as an explicit null, which CachedReader::optional reads back as none, so an unset
// field survives the round trip.
template <class T>
Ordered or_null(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

// The three key names here are the ones CachedReader::addrs requires; change them together.
Ordered write_addrs(const std::vector<ServerAddr>& list) {
  Ordered out = Ordered::array();
  for (const ServerAddr& a : list) {
    Ordered e = Ordered::object();
    e["addr"] = a.addr;
    e["protocol"] = a.protocol;
    e["weight"] = a.weight;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// These are the cache's own key names, not the server's: "openUS" in an answer is "user_setting"
// here. Text written here cannot be fed to from_navi_str, nor a server answer to from_json_str.
std::optional<std::string> NaviData::to_json_string() const {
  try {
    Ordered o = Ordered::object();
    o["code"] = code;
    o["voip_call_info"] = or_null(voip_call_info);
    // An absent configuration is written as null and one without stores as an object with an empty
    // array, so the two stay distinct when read back.
    if (oss_config) {
      Ordered infos = Ordered::array();
      for (const OssInfo& i : oss_config->oss_info_vec) {
        Ordered e = Ordered::object();
        e["vendor"] = i.vendor;
        e["host"] = i.host;
        e["priority"] = i.priority;
        infos.push_back(std::move(e));
      }
      Ordered config = Ordered::object();
      config["oss_info_vec"] = std::move(infos);
      o["oss_config"] = std::move(config);
    } else {
      o["oss_config"] = nullptr;
    }
    if (location) {
      Ordered l = Ordered::object();
      l["configure"] = or_null(location->configure);
      l["conv_types"] = or_null(location->conv_types);
      l["distance_filter"] = or_null(location->distance_filter);
      l["max_participant"] = or_null(location->max_participant);
      l["refresh_interval"] = or_null(location->refresh_interval);
      o["location"] = std::move(l);
    } else {
      o["location"] = nullptr;
    }
    o["public_service"] = or_null(public_service);
    o["open_anti"] = or_null(open_anti);
    o["user_setting"] = or_null(user_setting);
    o["group_message_limit"] = or_null(group_message_limit);
    o["history_message"] = or_null(history_message);
    o["chatroom_message"] = or_null(chatroom_message);
    o["multi_chatroom"] = or_null(multi_chatroom);
    o["user_id"] = user_id;
    o["is_private_cloud"] = or_null(is_private_cloud);
    o["connection_strategy"] = or_null(connection_strategy);
    o["translation_url"] = or_null(translation_url);
    o["translation_open"] = or_null(translation_open);
    o["translation_speech"] = or_null(translation_speech);
    // Written without or_null, as this field always has a value; from_json_str accordingly treats
    // its absence as an error.
    o["upload_video_time_limit"] = upload_video_time_limit;
    o["ext_kit_switch"] = or_null(ext_kit_switch);
    o["gif_max_size"] = or_null(gif_max_size);
    o["open_http_dns"] = or_null(open_http_dns);
    o["chatroom_kv_storage"] = or_null(chatroom_kv_storage);
    o["log_switch"] = or_null(log_switch);
    if (log_policy) {
      Ordered p = Ordered::object();
      p["url"] = or_null(log_policy->url);
      p["level"] = or_null(log_policy->level);
      p["interval"] = or_null(log_policy->interval);
      p["times"] = or_null(log_policy->times);
      o["log_policy"] = std::move(p);
    } else {
      o["log_policy"] = nullptr;
    }
    o["group_read_receipt_version"] = or_null(group_read_receipt_version);
    o["exclude_log_tag"] = or_null(exclude_log_tag);
    o["repair_history_msg"] = or_null(repair_history_msg);
    o["enable_ultra_group"] = or_null(enable_ultra_group);
    o["data_center"] = or_null(data_center);
    o["log_server"] = or_null(log_server);
    o["server_addr_vec"] = write_addrs(server_addr_vec);
    o["open_gzip"] = or_null(open_gzip);
    o["open_mp"] = or_null(open_mp);
    o["origin_server_addr_vec"] = write_addrs(origin_server_addr_vec);
    o["statistic_server"] = or_null(statistic_server);
    return json::dump(o);
  } catch (const std::exception&) {
    // An exception while building or dumping the text becomes none, which save_navi_cache reports
    // as JsonParserFailed. No partial text gets out.
    return std::nullopt;
  }
}

namespace {

// Strict reading of the cached form: every step fails the whole record.
class CachedReader {
 public:
  // Sticky: the readers only ever clear it. After a failure they go on with zero, empty or none
  // values, so nothing read may be used until this has been checked at the end.
  bool ok = true;

  // A key given twice anywhere in the document fails it.
  static bool free_of_duplicates(const json::Value& v) {
    if (const json::Object* o = v.as_object()) {
      // Checks this object's own keys first, then descends into each member's value; arrays are
      // descended into below, and plain values cannot hold duplicates.
      if (o->first_duplicate() != nullptr) return false;
      return std::all_of(o->members.begin(), o->members.end(),
                         [](const json::Member& m) { return free_of_duplicates(m.value); });
    }
    if (const json::Array* a = v.as_array()) {
      return std::all_of(a->begin(), a->end(), free_of_duplicates);
    }
    return true;
  }

  // A key holding null counts as present here; the typed reader that gets the value then fails it.
  const json::Value* required(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr) ok = false;
    return v;
  }

  // Missing or null gives none.
  static const json::Value* optional(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  std::int64_t i64(const json::Value* v) {
    // A null pointer comes from required, which has already cleared ok, so there is nothing more
    // to record. str below works the same way.
    if (v == nullptr) return 0;
    if (auto n = v->as_integer<std::int64_t>()) return *n;
    ok = false;
    return 0;
  }
  std::string str(const json::Value* v) {
    if (v == nullptr) return {};
    if (const std::string* s = v->as_string()) return *s;
    ok = false;
    return {};
  }

  std::optional<bool> opt_bool(const json::Object& o, std::string_view key) {
    const json::Value* v = optional(o, key);
    if (v == nullptr) return std::nullopt;
    // Stricter than flag: a cached switch must be true or false, and 1 or 0 fails the record,
    // since to_json_string writes real booleans.
    if (auto b = v->as_bool()) return b;
    ok = false;
    return std::nullopt;
  }
  std::optional<std::int64_t> opt_i64(const json::Object& o, std::string_view key) {
    const json::Value* v = optional(o, key);
    if (v == nullptr) return std::nullopt;
    // The value is known to be there, so a wrong type clears ok and the returned 0 is never used.
    return i64(v);
  }
  std::optional<std::string> opt_str(const json::Object& o, std::string_view key) {
    const json::Value* v = optional(o, key);
    if (v == nullptr) return std::nullopt;
    return str(v);
  }

  const json::Object* object(const json::Value* v) {
    // Null passes through without clearing ok, so this also serves optional sections: absent gives
    // null with ok intact, and a value of the wrong kind gives null with ok cleared. array follows
    // the same rule.
    if (v == nullptr) return nullptr;
    if (const json::Object* o = v->as_object()) return o;
    ok = false;
    return nullptr;
  }
  const json::Array* array(const json::Value* v) {
    if (v == nullptr) return nullptr;
    if (const json::Array* a = v->as_array()) return a;
    ok = false;
    return nullptr;
  }

  std::vector<ServerAddr> addrs(const json::Object& o, std::string_view key) {
    std::vector<ServerAddr> list;
    // The list itself is required, though it may be empty; a missing key or null fails the record.
    const json::Array* a = array(required(o, key));
    if (a == nullptr) return list;
    for (const json::Value& e : *a) {
      const json::Object* item = object(&e);
      // Stops early with a partial list, which does no harm because object has already cleared ok.
      if (item == nullptr) return list;
      ServerAddr addr;
      addr.addr = str(required(*item, "addr"));
      addr.protocol = i64(required(*item, "protocol"));
      addr.weight = i64(required(*item, "weight"));
      list.push_back(std::move(addr));
    }
    return list;
  }
};

}  // namespace

std::optional<NaviData> NaviData::from_json_str(std::string_view cached) {
  auto parsed = json::parse(cached);
  // Duplicates are ruled out for the whole document before any lookup, so each find below has a
  // single possible match.
  if (!parsed || !CachedReader::free_of_duplicates(*parsed)) return std::nullopt;
  const json::Object* o = parsed->as_object();
  if (o == nullptr) return std::nullopt;

  CachedReader r;
  NaviData navi;
  navi.code = r.i64(r.required(*o, "code"));
  navi.voip_call_info = r.opt_str(*o, "voip_call_info");
  // A missing or null section skips the block and leaves oss_config none. A section of another
  // type skips it too, but with ok cleared.
  if (const json::Object* oss = r.object(CachedReader::optional(*o, "oss_config"))) {
    OssConfig config;
    if (const json::Array* infos = r.array(r.required(*oss, "oss_info_vec"))) {
      for (const json::Value& e : *infos) {
        const json::Object* item = r.object(&e);
        // ok is already cleared here, so breaking off only saves work; the partial list is thrown
        // away at the end.
        if (item == nullptr) break;
        OssInfo info;
        info.vendor = r.str(r.required(*item, "vendor"));
        info.host = r.str(r.required(*item, "host"));
        info.priority = r.i64(r.required(*item, "priority"));
        config.oss_info_vec.push_back(std::move(info));
      }
    }
    navi.oss_config = std::move(config);
  }
  if (const json::Object* loc = r.object(CachedReader::optional(*o, "location"))) {
    Location l;
    l.configure = r.opt_bool(*loc, "configure");
    // null keeps conv_types none, while an empty array becomes an empty list, matching what
    // to_json_string wrote.
    if (const json::Array* types = r.array(CachedReader::optional(*loc, "conv_types"))) {
      std::vector<std::int64_t> list;
      for (const json::Value& e : *types) list.push_back(r.i64(&e));
      l.conv_types = std::move(list);
    }
    l.distance_filter = r.opt_i64(*loc, "distance_filter");
    l.max_participant = r.opt_i64(*loc, "max_participant");
    l.refresh_interval = r.opt_i64(*loc, "refresh_interval");
    navi.location = std::move(l);
  }
  navi.public_service = r.opt_bool(*o, "public_service");
  navi.open_anti = r.opt_bool(*o, "open_anti");
  navi.user_setting = r.opt_bool(*o, "user_setting");
  navi.group_message_limit = r.opt_bool(*o, "group_message_limit");
  navi.history_message = r.opt_bool(*o, "history_message");
  navi.chatroom_message = r.opt_bool(*o, "chatroom_message");
  navi.multi_chatroom = r.opt_bool(*o, "multi_chatroom");
  navi.user_id = r.str(r.required(*o, "user_id"));
  navi.is_private_cloud = r.opt_bool(*o, "is_private_cloud");
  navi.connection_strategy = r.opt_bool(*o, "connection_strategy");
  navi.translation_url = r.opt_str(*o, "translation_url");
  navi.translation_open = r.opt_bool(*o, "translation_open");
  navi.translation_speech = r.opt_bool(*o, "translation_speech");
  if (const json::Value* v = r.required(*o, "upload_video_time_limit")) {
    // Read directly as 32 bits unsigned, so a negative or larger number fails the record; the
    // default that from_navi_str falls back on is not used here.
    if (auto n = v->as_integer<std::uint32_t>()) {
      navi.upload_video_time_limit = *n;
    } else {
      r.ok = false;
    }
  }
  navi.ext_kit_switch = r.opt_bool(*o, "ext_kit_switch");
  navi.gif_max_size = r.opt_i64(*o, "gif_max_size");
  navi.open_http_dns = r.opt_bool(*o, "open_http_dns");
  navi.chatroom_kv_storage = r.opt_bool(*o, "chatroom_kv_storage");
  navi.log_switch = r.opt_bool(*o, "log_switch");
  if (const json::Object* p = r.object(CachedReader::optional(*o, "log_policy"))) {
    LogPolicy policy;
    policy.url = r.opt_str(*p, "url");
    policy.level = r.opt_i64(*p, "level");
    policy.interval = r.opt_i64(*p, "interval");
    policy.times = r.opt_i64(*p, "times");
    navi.log_policy = std::move(policy);
  }
  navi.group_read_receipt_version = r.opt_i64(*o, "group_read_receipt_version");
  if (const json::Array* tags = r.array(CachedReader::optional(*o, "exclude_log_tag"))) {
    std::vector<std::string> list;
    // A tag that is not text clears ok; the empty string put in its place never reaches a caller.
    for (const json::Value& e : *tags) list.push_back(r.str(&e));
    navi.exclude_log_tag = std::move(list);
  }
  navi.repair_history_msg = r.opt_i64(*o, "repair_history_msg");
  navi.enable_ultra_group = r.opt_bool(*o, "enable_ultra_group");
  navi.data_center = r.opt_str(*o, "data_center");
  navi.log_server = r.opt_str(*o, "log_server");
  // Never written (a credential is not cached), but tolerated when present.
  navi.jwt_token = r.opt_str(*o, "jwt_token");
  navi.server_addr_vec = r.addrs(*o, "server_addr_vec");
  navi.open_gzip = r.opt_bool(*o, "open_gzip");
  navi.open_mp = r.opt_bool(*o, "open_mp");
  navi.origin_server_addr_vec = r.addrs(*o, "origin_server_addr_vec");
  navi.statistic_server = r.opt_str(*o, "statistic_server");
  // The one place where the failures collected above take effect. Any required or optional read
  // added to this function has to come before it.
  if (!r.ok) return std::nullopt;
  return navi;
}

}  // namespace vlim
