/*
 * Converts the sender, the mention and the rest of a content's base part between JSON and structs,
 * and renders them for diagnostics. Parsing runs from BaseInfo::read_flattened down into UserInfo
 * and MentionedInfo; an error at any depth travels back up as a JsonResult and ends there as an
 * absent base part. Writing goes the same way down through write_into, with the JSON type as a
 * template parameter so that one body serves both sorted and insertion-ordered output.
 */
#include "engine/src/vmsp/message/message_content_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/json/json_fields.h"
#include "common/json/json_writer.h"
#include "engine/src/vmsp/message/message_debug.h"
#include "engine/src/vmsp/message/utils.h"

namespace vlim {
namespace {

namespace json = common::json;
using json::JsonResult;

// Runs `read` on the value of `key` when it occurs exactly once; absent keys
// are skipped, repeated ones fail.
template <class Fn>
JsonResult<void> with_member(const json::Object& object, std::string_view key, Fn&& read) {
  // Three outcomes: an error for a repeated key, a null pointer for an absent one, otherwise a
  // pointer to the value. A JSON null counts as present and reaches `read`, so each reader decides
  // for itself what null means.
  auto value = json::unique_member(object, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return {};
  return read(**value);
}

// A JSON string, or null for absent.
JsonResult<void> read_optional_text(const json::Object& object, std::string_view key,
                                    std::optional<std::string>& out) {
  // Returning before the assignment leaves `out` untouched, so after parsing, null and an absent
  // key look the same.
  return with_member(object, key, [&](const json::Value& v) -> JsonResult<void> {
    if (v.is_null()) return {};
    auto s = json::expect_string(v, key);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  });
}

// T is deduced from the target field, so the field's type picks the integer type asked for: int64
// for join_time, int32 for burn_duration.
template <class T>
JsonResult<void> read_optional_integer(const json::Object& object, std::string_view key,
                                       std::optional<T>& out) {
  return with_member(object, key, [&](const json::Value& v) -> JsonResult<void> {
    if (v.is_null()) return {};
    auto n = json::expect_integer<T>(v, key);
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  });
}

// Returns the error from the innermost enclosing function, which inside a lambda is the lambda
// itself. Commas in the argument must sit within parentheses, as in the with_member(...) calls
// below, because the preprocessor does not group by braces or brackets.
#define VLIM_TRY(expr)                                            \
  do {                                                            \
    if (auto vlim_try_result = (expr); !vlim_try_result) {        \
      return std::unexpected(std::move(vlim_try_result.error())); \
    }                                                             \
  } while (false)

}  // namespace

// No key is mandatory: a missing "id" or "name" leaves an empty string. The first key that fails
// ends the parse.
JsonResult<UserInfo> UserInfo::from_json(const json::Object& object) {
  UserInfo info;
  VLIM_TRY(with_member(object, "id", [&](const json::Value& v) -> JsonResult<void> {
    auto id = deserializer_to_string(v);
    if (!id) return std::unexpected(id.error());
    info.id = std::move(*id);
    return {};
  }));
  VLIM_TRY(with_member(object, "name", [&](const json::Value& v) -> JsonResult<void> {
    auto name = json::expect_string(v, "name");
    if (!name) return std::unexpected(name.error());
    info.name = std::move(*name);
    return {};
  }));
  VLIM_TRY(read_optional_text(object, "portrait", info.portrait_url));
  VLIM_TRY(read_optional_text(object, "portraitUri", info.portrait_url_uri));
  VLIM_TRY(read_optional_text(object, "icon", info.portrait_url_icon));
  VLIM_TRY(read_optional_text(object, "alias", info.alias));
  VLIM_TRY(read_optional_text(object, "extra", info.extra));
  VLIM_TRY(read_optional_integer(object, "time", info.join_time));
  return info;
}

template <class J>
J UserInfo::to_json() const {
  J out = J::object();
  out["id"] = id;
  out["name"] = name;
  // The one optional key that is written even when absent, as null; from_json reads that null back
  // as absent. Both branches are wrapped in J because the conditional operator needs a common
  // type.
  out["portrait"] = portrait_url ? J(*portrait_url) : J(nullptr);
  if (portrait_url_uri) out["portraitUri"] = *portrait_url_uri;
  if (portrait_url_icon) out["icon"] = *portrait_url_icon;
  if (alias) out["alias"] = *alias;
  if (extra) out["extra"] = *extra;
  if (join_time) out["time"] = *join_time;
  return out;
}

std::string UserInfo::debug() const {
  return DebugRecord("UserInfo")
      .field("id", debug_text(id))
      .field("name", debug_text(name))
      .field("portrait_url", debug_option(portrait_url))
      .field("portrait_url_uri", debug_option(portrait_url_uri))
      .field("portrait_url_icon", debug_option(portrait_url_icon))
      .field("alias", debug_option(alias))
      .field("extra", debug_option(extra))
      .field("join_time", debug_option(join_time))
      .finish();
}

std::string_view to_string(MentionedType type) noexcept {
  return type == MentionedType::ALL ? "ALL" : "PART";
}

JsonResult<MentionedInfo> MentionedInfo::from_json(const json::Object& object) {
  MentionedInfo info;
  // Looked up directly rather than through with_member, which would let a missing "type" pass
  // silently.
  auto type = json::unique_member(object, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == nullptr) return std::unexpected(json::JsonError{"missing field `type`"});
  auto number = json::expect_integer<std::uint8_t>(**type, "type");
  // The order matters: `*number` may be read only once the conversion is known to have succeeded.
  // A non-integer and an integer such as 3 end in the same message, and only 1 (ALL) and 2 (PART)
  // get as far as the cast.
  if (!number || (*number != 1 && *number != 2)) {
    return std::unexpected(json::JsonError{"invalid value for `type`, expected 1 or 2"});
  }
  info.kind = static_cast<MentionedType>(*number);
  // An absent list leaves user_list empty for either kind. One bad element fails the whole parse,
  // so a partly filled list is never returned.
  VLIM_TRY(with_member(object, "userIdList", [&](const json::Value& v) -> JsonResult<void> {
    auto list = json::expect_array(v, "userIdList");
    if (!list) return std::unexpected(list.error());
    info.user_list.reserve((*list)->size());
    for (const json::Value& element : **list) {
      auto id = json::expect_string(element, "userIdList");
      if (!id) return std::unexpected(id.error());
      info.user_list.push_back(std::move(*id));
    }
    return {};
  }));
  VLIM_TRY(with_member(object, "mentionedContent", [&](const json::Value& v) -> JsonResult<void> {
    auto text = json::expect_string(v, "mentionedContent");
    if (!text) return std::unexpected(text.error());
    info.notification = std::move(*text);
    return {};
  }));
  return info;
}

template <class J>
J MentionedInfo::to_json() const {
  J out = J::object();
  out["type"] = static_cast<std::uint8_t>(kind);
  out["userIdList"] = user_list;
  out["mentionedContent"] = notification;
  return out;
}

std::string MentionedInfo::debug() const {
  return DebugRecord("MentionedInfo")
      .field("kind", to_string(kind))
      .field("user_list", debug_list(user_list))
      .field("notification", debug_text(notification))
      .finish();
}

std::optional<BaseInfo> BaseInfo::read_flattened(const json::Object& object,
                                                 std::initializer_list<std::string_view> own_keys) {
  // With own_keys {"extra"}, "extra" is not even looked up here, so a malformed or repeated one
  // cannot drop the base part.
  auto for_base = [&own_keys](std::string_view key) {
    return std::find(own_keys.begin(), own_keys.end(), key) == own_keys.end();
  };
  BaseInfo base;
  // The inner lambda gives VLIM_TRY a JsonResult to return through; the outer function returns an
  // optional, which cannot take a std::unexpected.
  auto read = [&]() -> JsonResult<void> {
    if (for_base("user")) {
      VLIM_TRY(with_member(object, "user", [&](const json::Value& v) -> JsonResult<void> {
        if (v.is_null()) return {};
        auto o = json::expect_object(v, "user");
        if (!o) return std::unexpected(o.error());
        auto user = UserInfo::from_json(**o);
        if (!user) return std::unexpected(user.error());
        base.user_info = std::move(*user);
        return {};
      }));
    }
    if (for_base("mentionedInfo")) {
      VLIM_TRY(with_member(object, "mentionedInfo", [&](const json::Value& v) -> JsonResult<void> {
        if (v.is_null()) return {};
        auto o = json::expect_object(v, "mentionedInfo");
        if (!o) return std::unexpected(o.error());
        // A nested error counts like a top-level one: {"user":{},"mentionedInfo":{}} fails on the
        // missing "type", and the user already read is lost with it.
        auto mentioned = MentionedInfo::from_json(**o);
        if (!mentioned) return std::unexpected(mentioned.error());
        base.mentioned_info = std::move(*mentioned);
        return {};
      }));
    }
    if (for_base("extra")) {
      VLIM_TRY(with_member(object, "extra", [&](const json::Value& v) -> JsonResult<void> {
        auto text = deserializer_to_string_with_option(v);
        if (!text) return std::unexpected(text.error());
        base.base_extra = std::move(*text);
        return {};
      }));
    }
    if (for_base("burnDuration")) {
      VLIM_TRY(read_optional_integer(object, "burnDuration", base.burn_duration));
    }
    return {};
  };
  // The error's text is dropped here, along with whatever `base` had collected so far.
  if (!read()) return std::nullopt;
  return base;
}

template <class J>
void BaseInfo::write_into(J& object) const {
  // Assignment replaces a key already in `object`, so a set base_extra would overwrite a content's
  // own "extra"; listing that key in own_keys when reading keeps base_extra absent. In
  // ordered_json new keys go to the end, so callers write their own keys first if those should
  // lead.
  if (user_info) object["user"] = user_info->to_json<J>();
  if (mentioned_info) object["mentionedInfo"] = mentioned_info->to_json<J>();
  if (base_extra) object["extra"] = *base_extra;
  if (burn_duration) object["burnDuration"] = *burn_duration;
}

std::string BaseInfo::to_json_string() const {
  // Starts as an explicit object because a default-constructed value is null and would be dumped
  // as "null" when no field is present.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  write_into(out);
  return json::dump(out);
}

std::string BaseInfo::debug() const {
  return DebugRecord("BaseInfo")
      .field("user_info", user_info ? debug_some(user_info->debug()) : "None")
      .field("mentioned_info", mentioned_info ? debug_some(mentioned_info->debug()) : "None")
      .field("base_extra", debug_option(base_extra))
      .field("burn_duration", debug_option(burn_duration))
      .finish();
}

std::string debug_base_info(const std::optional<BaseInfo>& base_info) {
  return base_info ? debug_some(base_info->debug()) : std::string("None");
}

// The template bodies are visible only in this source file, so these instantiations are what other
// files link against. Another JSON type needs a line here and its extern counterpart in the
// header.
template nlohmann::json UserInfo::to_json<nlohmann::json>() const;
template nlohmann::ordered_json UserInfo::to_json<nlohmann::ordered_json>() const;
template nlohmann::json MentionedInfo::to_json<nlohmann::json>() const;
template nlohmann::ordered_json MentionedInfo::to_json<nlohmann::ordered_json>() const;
template void BaseInfo::write_into<nlohmann::json>(nlohmann::json&) const;
template void BaseInfo::write_into<nlohmann::ordered_json>(nlohmann::ordered_json&) const;

}  // namespace vlim
