#pragma once
// The order of a page of a conversation's history kept by the server: its
// number travels in the pull, its name appears in the records.

#include <cstdint>
#include <string_view>

namespace vlim {

enum class HistoryOrder : std::uint8_t { Descending = 0, Ascending = 1 };

[[nodiscard]] constexpr std::string_view to_text(HistoryOrder order) noexcept {
  return order == HistoryOrder::Ascending ? "Ascending" : "Descending";
}

}  // namespace vlim
