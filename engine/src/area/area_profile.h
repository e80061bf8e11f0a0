#pragma once
// Service areas: each area carries built-in server hosts so that a host
// application can pick an area instead of giving addresses. Host names are
// deployment values kept Base64-encoded in area_hosts.cpp and decoded on use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlim {

class AreaProfile {
 public:
  virtual ~AreaProfile() = default;

  // The area key ("bj", "sga", "na", "sgb", "sau").
  [[nodiscard]] virtual std::string get_key() const = 0;

  // The encoded domain of `key`; empty for an unknown key (exact match).
  [[nodiscard]] std::string get_domain(std::string_view key) const;

  // Hosts of one kind ("cc", "log", "navi", "stat", exact match) for this
  // area, in the kind's label order; empty for any other kind.
  [[nodiscard]] std::vector<std::string> get_servers(std::string_view kind) const;

  [[nodiscard]] std::vector<std::string> get_navi_servers() const { return get_servers("navi"); }
  [[nodiscard]] std::vector<std::string> get_log_servers() const { return get_servers("log"); }
  [[nodiscard]] std::vector<std::string> get_statistic_servers() const {
    return get_servers("stat");
  }
  [[nodiscard]] std::vector<std::string> get_cloud_control_servers() const {
    return get_servers("cc");
  }
};

class BjAreaProfile final : public AreaProfile {
 public:
  [[nodiscard]] std::string get_key() const override { return "bj"; }
};
class SgaAreaProfile final : public AreaProfile {
 public:
  [[nodiscard]] std::string get_key() const override { return "sga"; }
};
class NaAreaProfile final : public AreaProfile {
 public:
  [[nodiscard]] std::string get_key() const override { return "na"; }
};
class SgbAreaProfile final : public AreaProfile {
 public:
  [[nodiscard]] std::string get_key() const override { return "sgb"; }
};
class SauAreaProfile final : public AreaProfile {
 public:
  [[nodiscard]] std::string get_key() const override { return "sau"; }
};

// The profile of a host area code (1 bj, 2 sga, 3 na, 4 sgb, 5 sau); nullptr
// for any other code.
[[nodiscard]] std::unique_ptr<AreaProfile> area_profile_from_code(int code);

namespace area_profile {
// Standard, padded Base64 (RFC 4648) decoded to text; empty when the input
// is not canonical Base64 or the decoded bytes are not valid UTF-8.
[[nodiscard]] std::string base64_decode(std::string_view encoded);
}  // namespace area_profile

// True when `url`, lower-cased, starts with "http://" or "https://".
[[nodiscard]] bool check_navi_url(std::string_view url);

// Navigation request URLs, one per entry and in order: the entry itself when
// it has a scheme, else "https://" + entry; then the navigation path with
// cloud=0 (public) or cloud=1 (private deployments).
[[nodiscard]] std::vector<std::string> complete_public_navi_url(
    const std::vector<std::string>& hosts);
[[nodiscard]] std::vector<std::string> complete_private_navi_url(
    const std::vector<std::string>& hosts);

}  // namespace vlim
