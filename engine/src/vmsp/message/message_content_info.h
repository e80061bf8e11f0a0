#pragma once
// The optional base part that most content kinds carry: how the sender wants
// to be shown, whom the message mentions, a free extra text and a
// burn-after-reading duration. Its JSON keys are flattened into the top level
// of the content's object.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_value.h"

namespace vlim {

struct UserInfo {
  std::string id;
  std::string name;
  std::optional<std::string> portrait_url;       // "portrait"
  std::optional<std::string> portrait_url_uri;   // "portraitUri", independent of "portrait"
  std::optional<std::string> portrait_url_icon;  // "icon"
  std::optional<std::string> alias;
  std::optional<std::string> extra;
  std::optional<std::int64_t> join_time;  // "time"

  [[nodiscard]] static common::json::JsonResult<UserInfo> from_json(
      const common::json::Object& object);
  // Keys in field order for ordered_json; a sorted json sorts them.
  template <class J>
  [[nodiscard]] J to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const UserInfo&) const = default;
};

enum class MentionedType : std::uint8_t { ALL = 1, PART = 2 };
[[nodiscard]] std::string_view to_string(MentionedType type) noexcept;

struct MentionedInfo {
  MentionedType kind = MentionedType::ALL;
  std::vector<std::string> user_list;  // "userIdList"
  std::string notification;            // "mentionedContent"

  [[nodiscard]] static common::json::JsonResult<MentionedInfo> from_json(
      const common::json::Object& object);
  template <class J>
  [[nodiscard]] J to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const MentionedInfo&) const = default;
};

struct BaseInfo {
  std::optional<UserInfo> user_info;            // "user"
  std::optional<MentionedInfo> mentioned_info;  // "mentionedInfo"
  std::optional<std::string> base_extra;        // "extra"
  std::optional<std::int32_t> burn_duration;    // "burnDuration"

  // The base part of a content's object. `own_keys` are the keys the content
  // kind declares itself (its own "extra", say): the base part does not see
  // them. Any error in a base key drops the whole base part (absent result);
  // an object without base keys gives a present, empty base part.
  [[nodiscard]] static std::optional<BaseInfo> read_flattened(
      const common::json::Object& object, std::initializer_list<std::string_view> own_keys);

  // Appends the keys of the present fields to `object` ("user",
  // "mentionedInfo", "extra", "burnDuration"). J is nlohmann::ordered_json
  // for field order or nlohmann::json for sorted keys.
  template <class J>
  void write_into(J& object) const;

  // The base part as an object of its own; "{}" when every field is absent.
  [[nodiscard]] std::string to_json_string() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const BaseInfo&) const = default;
};

// Debug form of an optional base part: Some(BaseInfo { … }) or None.
[[nodiscard]] std::string debug_base_info(const std::optional<BaseInfo>& base_info);

extern template nlohmann::json UserInfo::to_json<nlohmann::json>() const;
extern template nlohmann::ordered_json UserInfo::to_json<nlohmann::ordered_json>() const;
extern template nlohmann::json MentionedInfo::to_json<nlohmann::json>() const;
extern template nlohmann::ordered_json MentionedInfo::to_json<nlohmann::ordered_json>() const;
extern template void BaseInfo::write_into<nlohmann::json>(nlohmann::json&) const;
extern template void BaseInfo::write_into<nlohmann::ordered_json>(nlohmann::ordered_json&) const;

}  // namespace vlim
