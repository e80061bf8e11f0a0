#pragma once
// Public-service accounts as the API hands them out, read from their user
// rows. An account's introduction, follow state and menu travel in one JSON
// document (the row's settings text) that is read strictly: any fault in it
// gives the four defaults together, never part of a document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_value.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

struct TableUser;

// The kind of a menu entry: 0, 1 or 2, carried as the number (how a client
// shows each kind is the client's business).
class PublicServiceMenuItemType {
 public:
  constexpr PublicServiceMenuItemType() noexcept = default;
  // None for any number other than 0, 1 and 2.
  [[nodiscard]] static constexpr std::optional<PublicServiceMenuItemType> from_number(
      std::uint64_t n) noexcept {
    if (n > 2) return std::nullopt;
    return PublicServiceMenuItemType(static_cast<std::uint16_t>(n));
  }
  [[nodiscard]] constexpr std::uint16_t value() const noexcept { return value_; }
  bool operator==(const PublicServiceMenuItemType&) const = default;

 private:
  constexpr explicit PublicServiceMenuItemType(std::uint16_t v) noexcept : value_(v) {}
  std::uint16_t value_ = 0;
};

struct PublicServiceMenuItem {
  std::string id;
  std::string name;
  std::string url;
  PublicServiceMenuItemType type;
  // Nested no deeper than the JSON reader's depth limit allows.
  std::vector<PublicServiceMenuItem> children;

  // A menu entry: an object with "id", "name", "url" (strings), "type" (the
  // integer 0, 1 or 2) and "children" (an array of entries), in any order,
  // other members skipped, no key twice; or the array of those five values
  // in that order.
  [[nodiscard]] static common::json::JsonResult<PublicServiceMenuItem> from_json(
      const common::json::Value& value);

  bool operator==(const PublicServiceMenuItem&) const = default;
};

struct PublicServiceInfo {
  std::string id;
  ConversationType conv_type = ConversationType::PublicService;
  std::string name;
  std::string portrait;
  std::string introduction;
  bool follow = false;
  std::vector<PublicServiceMenuItem> menu;
  bool is_global = false;
  std::int64_t update_time = 0;

  // The account part of a document: exactly one JSON value, an object with
  // "introduction" (string), "follow" (boolean), "menu" (array of entries)
  // and "isGlobal" (boolean), read like a menu entry; or the array of those
  // four values in that order. Only those four fields are filled.
  [[nodiscard]] static common::json::JsonResult<PublicServiceInfo> from_json(std::string_view text);

  // The record of a stored account: id, type, name, portrait and time from
  // the row (empty or 0 when absent), the rest from its document; an
  // absent, empty or invalid document gives an empty introduction and menu
  // and false flags, silently.
  [[nodiscard]] static PublicServiceInfo from(TableUser row);

  bool operator==(const PublicServiceInfo&) const = default;
};

}  // namespace vlim
