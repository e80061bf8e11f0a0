/*
 * Turns an area code into a profile, the profile's key into server host names, and host names into
 * navigation URLs. A profile supplies just its key; get_servers joins each label of a kind to the
 * domain stored under that key, decoding both on every call. No result is cached.
 */
#include "engine/src/area/area_profile.h"

#include "common/base64.h"
#include "common/http_text.h"
#include "common/utf8.h"
#include "engine/src/area/area_hosts.h"

namespace vlim {

std::string AreaProfile::get_domain(std::string_view key) const {
  for (const auto& entry : area_hosts::domains()) {
    if (entry.key == key) return std::string(entry.encoded_domain);
  }
  return {};
}

std::vector<std::string> AreaProfile::get_servers(std::string_view kind) const {
  std::vector<std::string> hosts;
  for (const auto& entry : area_hosts::kinds()) {
    if (entry.kind != kind) continue;
    // Decoded once for all labels: "navi" in area "bj" gives nav.bj.vlim.example, then
    // nav-b.bj.vlim.example.
    const std::string domain = area_profile::base64_decode(get_domain(get_key()));
    hosts.reserve(entry.encoded_labels.size());
    for (const auto label : entry.encoded_labels) {
      hosts.push_back(area_profile::base64_decode(label) + "." + domain);
    }
    break;
  }
  return hosts;
}

std::unique_ptr<AreaProfile> area_profile_from_code(int code) {
  // These numbers don't follow the domain table's order, where sga (2) comes fourth; domains are
  // looked up by key.
  switch (code) {
    case 1: return std::make_unique<BjAreaProfile>();
    case 2: return std::make_unique<SgaAreaProfile>();
    case 3: return std::make_unique<NaAreaProfile>();
    case 4: return std::make_unique<SgbAreaProfile>();
    case 5: return std::make_unique<SauAreaProfile>();
    default: return nullptr;
  }
}

namespace area_profile {

std::string base64_decode(std::string_view encoded) {
  auto decoded = common::base64::decode_strict(encoded);
  if (!decoded || !common::utf8::is_valid(*decoded)) return {};
  // The explicit move avoids a copy, since *decoded is not a plain local variable.
  return std::move(*decoded);
}

}  // namespace area_profile

bool check_navi_url(std::string_view url) {
  return common::http_text::has_http_scheme(url);
}

namespace {

std::vector<std::string> complete_navi_urls(const std::vector<std::string>& hosts,
                                            std::string_view path) {
  std::vector<std::string> urls;
  urls.reserve(hosts.size());
  for (const auto& host : hosts) {
    std::string url = check_navi_url(host) ? host : "https://" + host;
    url += path;
    urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace

std::vector<std::string> complete_public_navi_url(const std::vector<std::string>& hosts) {
  return complete_navi_urls(hosts, "/v2/navi.json?cloud=0");
}

std::vector<std::string> complete_private_navi_url(const std::vector<std::string>& hosts) {
  return complete_navi_urls(hosts, "/v2/navi.json?cloud=1");
}

}  // namespace vlim
