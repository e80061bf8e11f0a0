#pragma once
// The deployment's server names, Base64-encoded (standard alphabet, padded).
// A deployment replaces the values in area_hosts.cpp; the structure (five
// area domains, the label lists per kind) is fixed.

#include <span>
#include <string_view>

namespace vlim::area_hosts {

struct DomainEntry {
  std::string_view key;
  std::string_view encoded_domain;
};

struct KindEntry {
  std::string_view kind;
  std::span<const std::string_view> encoded_labels;
};

[[nodiscard]] std::span<const DomainEntry> domains();
[[nodiscard]] std::span<const KindEntry> kinds();

}  // namespace vlim::area_hosts
