#include "engine/src/area/area_hosts.h"

#include <array>

namespace vlim::area_hosts {
namespace {

// Placeholder names under the reserved ".example" domain: they resolve
// nowhere until a deployment puts its own servers here.
constexpr std::array<DomainEntry, 5> kDomains{{
    {"bj", "YmoudmxpbS5leGFtcGxl"},       // bj.vlim.example
    {"na", "bmEudmxpbS5leGFtcGxl"},       // na.vlim.example
    {"sau", "c2F1LnZsaW0uZXhhbXBsZQ=="},  // sau.vlim.example
    {"sga", "c2dhLnZsaW0uZXhhbXBsZQ=="},  // sga.vlim.example
    {"sgb", "c2diLnZsaW0uZXhhbXBsZQ=="},  // sgb.vlim.example
}};

constexpr std::array<std::string_view, 2> kCcLabels{"Y2M=", "Y2MtYg=="};    // cc, cc-b
constexpr std::array<std::string_view, 1> kLogLabels{"bG9n"};               // log
constexpr std::array<std::string_view, 2> kNaviLabels{"bmF2", "bmF2LWI="};  // nav, nav-b
constexpr std::array<std::string_view, 1> kStatLabels{"c3RhdHM="};          // stats

constexpr std::array<KindEntry, 4> kKinds{{
    {"cc", kCcLabels},
    {"log", kLogLabels},
    {"navi", kNaviLabels},
    {"stat", kStatLabels},
}};

}  // namespace

std::span<const DomainEntry> domains() {
  return kDomains;
}
std::span<const KindEntry> kinds() {
  return kKinds;
}

}  // namespace vlim::area_hosts
