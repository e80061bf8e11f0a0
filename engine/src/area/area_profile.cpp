#include "engine/src/area/area_profile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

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
namespace {

// 0..63 for alphabet characters, -1 otherwise.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_decode(std::string_view encoded) {
  if (encoded.size() % 4 != 0) return {};
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    const bool last = i + 4 == encoded.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = encoded[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, at most two characters.
        if (!last || j < 2) return {};
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return {};
      v[j] = sextet(c);
      if (v[j] < 0) return {};
    }
    const std::uint32_t bits =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical form: the bits below the last decoded byte must be zero.
    if ((pad == 1 && (bits & 0xFFu) != 0) || (pad == 2 && (bits & 0xFFFFu) != 0)) return {};
    out.push_back(static_cast<char>((bits >> 16) & 0xFFu));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFFu));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFFu));
  }
  if (!common::utf8::is_valid(out)) return {};
  return out;
}

}  // namespace area_profile

bool check_navi_url(std::string_view url) {
  auto starts_with_ci = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), url.begin(), [](char p, char c) {
      return p == static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
  };
  return starts_with_ci("http://") || starts_with_ci("https://");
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
