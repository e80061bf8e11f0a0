/*
 * Converts push settings between the PbMessage fields, the in-memory PushConfig, the platform JSON
 * array and a debug record. One table per platform part pairs JSON keys with struct members;
 * read_part and write_part both walk these tables, so reading, writing and the debug form use the
 * same keys. On receipt, PushConfig::from parses the platform text once, hands it to
 * AndroidConfig::from for the vendor parts, then scans the same array for the iOS and Harmony
 * elements. A malformed part is replaced by an empty one and never fails the message; only
 * to_string can report an error.
 */
#include "engine/src/vmsp/message/message_push_config.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {
namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using Json = nlohmann::json;

// One table row. The pointer to member lets the same generic code read or assign the option in
// whichever part P it is given.
template <class P>
struct Field {
  const char* key;
  std::optional<std::string> P::*member;
};

// Row order does not affect the written JSON, since nlohmann sorts object keys. It only decides
// which member is read first.
constexpr std::array<Field<IosConfig>, 5> kIosFields{{
    {"thread-id", &IosConfig::thread_id},
    {"category", &IosConfig::category},
    {"apns-collapse-id", &IosConfig::apns_collapse_id},
    {"richMediaUri", &IosConfig::rich_media_uri},
    {"interruption-level", &IosConfig::interruption_level},
}};
constexpr std::array<Field<MIConfig>, 1> kMiFields{{{"channelId", &MIConfig::mi_channel_id}}};
constexpr std::array<Field<HWConfig>, 4> kHwFields{{
    {"channelId", &HWConfig::hw_channel_id},
    {"importance", &HWConfig::hw_importance},
    {"image", &HWConfig::hw_image_url},
    {"category", &HWConfig::hw_category},
}};
constexpr std::array<Field<HonorConfig>, 2> kHonorFields{{
    {"importance", &HonorConfig::honor_importance},
    {"image", &HonorConfig::honor_image_url},
}};
constexpr std::array<Field<OPPOConfig>, 1> kOppoFields{
    {{"channelId", &OPPOConfig::oppo_channel_id}}};
constexpr std::array<Field<VIVOConfig>, 2> kVivoFields{{
    {"category", &VIVOConfig::vivo_category},
    {"classification", &VIVOConfig::vivo_type},
}};
constexpr std::array<Field<FCMConfig>, 3> kFcmFields{{
    {"channelId", &FCMConfig::fcm_channel_id},
    {"collapse_key", &FCMConfig::fcm_collapse_key},
    {"imageUrl", &FCMConfig::fcm_image_url},
}};
constexpr std::array<Field<HarmonyConfig>, 2> kHarmonyFields{{
    {"image", &HarmonyConfig::image_url},
    {"category", &HarmonyConfig::category},
}};

// A part is an object whose listed members hold a string or null; any other
// type in a listed member fails the whole part. Unlisted members are ignored;
// of a repeated key the last value counts, as in any free JSON value.
template <class P, std::size_t N>
std::optional<P> read_part(const Value& value, const std::array<Field<P>, N>& fields) {
  // Nullopt here means the part is not an object or has a listed member of the wrong type; an
  // object with no listed member still gives a part, with every option unset.
  const Object* object = value.as_object();
  if (!object) return std::nullopt;
  P part;
  for (const auto& field : fields) {
    const Value* member = object->find(field.key);
    if (!member || member->is_null()) continue;
    const std::string* text = member->as_string();
    // The options already read are lost too: for HW, {"channelId":"a","importance":3} stores "a",
    // then meets the number and returns nothing.
    if (!text) return std::nullopt;
    part.*field.member = *text;
  }
  return part;
}

// A sorted-key object with one member per field that holds a value.
template <class P, std::size_t N>
Json write_part(const P& part, const std::array<Field<P>, N>& fields) {
  // Starts as an object because a default Json is null; a part without options must come out as
  // {}.
  Json out = Json::object();
  for (const auto& field : fields) {
    // Presence decides, not length: an option holding the empty text is written as "".
    if (const auto& v = part.*field.member) out[field.key] = *v;
  }
  return out;
}

// A vendor member of the merged Android object: null is absent, an object is
// read as the part, anything else fails.
template <class P, std::size_t N>
bool read_vendor(const std::map<std::string_view, const Value*>& merged, std::string_view key,
                 const std::array<Field<P>, N>& fields, std::optional<P>& out) {
  // A vendor that is absent or null counts as success and leaves `out` unset, so the caller's
  // chain goes on to the next vendor.
  const auto it = merged.find(key);
  if (it == merged.end() || it->second->is_null()) return true;
  out = read_part(*it->second, fields);
  return out.has_value();
}

}  // namespace

AndroidConfig AndroidConfig::from(const common::json::Value& value) {
  const Array* elements = value.as_array();
  if (!elements) return {};
  // Later elements replace earlier members of the same key.
  std::map<std::string_view, const Value*> merged;
  // Replacement is by whole vendor, not by option:
  // [{"HW":{"importance":"x"}},{"HW":{"category":"y"}}] ends with only the category. A later null
  // likewise hides an earlier part.
  for (const Value& element : *elements) {
    const Object* object = element.as_object();
    if (!object) continue;
    for (const auto& member : object->members) merged[member.key] = &member.value;
  }
  AndroidConfig config;
  // The chain stops at the first unreadable vendor, and the return below then discards the vendors
  // read before it, so the result holds every readable part or none.
  const bool ok = read_vendor(merged, "MI", kMiFields, config.mi_config) &&
                  read_vendor(merged, "HW", kHwFields, config.hw_config) &&
                  read_vendor(merged, "HONOR", kHonorFields, config.honor_config) &&
                  read_vendor(merged, "OPPO", kOppoFields, config.oppo_config) &&
                  read_vendor(merged, "VIVO", kVivoFields, config.vivo_config) &&
                  read_vendor(merged, "FCM", kFcmFields, config.fcm_config);
  return ok ? config : AndroidConfig{};
}

PushConfig PushConfig::from(const pb::PbMessage& message) {
  // An absent push_ext reads as the default instance: every field absent.
  const pb::PbPushConfig& ext = message.push_ext();
  PushConfig config;
  // The switches are single bits: 4 hides the title, 8 forces the detail, 12 sets both, and an
  // absent flag reads as 0.
  const std::int32_t flag = message.has_config_flag() ? message.config_flag() : 0;
  config.disable_push_title = (flag & 4) != 0;
  config.force_show_detail_content = (flag & 8) != 0;
  // An absent text is set as the empty text rather than left unset. push_data has no source here
  // and stays unset.
  config.push_title.set(ext.has_push_title() ? ext.push_title() : std::string());
  config.push_content.set(message.has_push_content() ? message.push_content() : std::string());

  // Not valid JSON (the empty text included): no platform part, and push_id
  // is not kept either.
  // Most messages carry none: an empty text is not parsed (the reader would
  // build an error text for it).
  std::optional<Value> platform;
  if (ext.has_platform_config() && !ext.platform_config().empty()) {
    if (auto parsed = common::json::parse(ext.platform_config())) platform = std::move(*parsed);
  }
  if (platform) {
    // Runs for any valid JSON, not only an array: with {} the Android part is still set, carrying
    // the push id and no vendors.
    AndroidConfig android = AndroidConfig::from(*platform);
    // Filled in before the set below, because the write-once cell takes the finished value.
    android.notification_id = ext.has_push_id() ? ext.push_id() : std::string();
    config.android_config.set(std::move(android));
    if (const Array* elements = platform->as_array()) {
      // The parts are write-once: the first "APNS" and the first "OHOS"
      // element win. An element with both counts as "APNS" only.
      for (const Value& element : *elements) {
        const Object* object = element.as_object();
        if (!object) continue;
        if (const Value* apns = object->find("APNS")) {
          // An unreadable part is stored as an empty one and still takes the slot: after
          // [{"APNS":5},{"APNS":{"category":"x"}}] the iOS part has no category.
          config.ios_config.set(read_part(*apns, kIosFields).value_or(IosConfig{}));
        } else if (const Value* ohos = object->find("OHOS")) {
          config.harmony_config.set(read_part(*ohos, kHarmonyFields).value_or(HarmonyConfig{}));
        }
      }
    }
  }
  config.template_id.set(ext.has_template_id() ? ext.template_id() : std::string());
  return config;
}

Result<std::string> PushConfig::to_string() const {
  Json array = Json::array();
  if (const IosConfig* ios = ios_config.get()) {
    // The inner braces are a key and value pair, which nlohmann turns into a one-member object
    // such as {"APNS":{...}}.
    array.push_back(Json{{"APNS", write_part(*ios, kIosFields)}});
  }
  // An Android part holding only a notification_id adds no element, as the id is not written.
  if (const AndroidConfig* android = android_config.get()) {
    // Ascending key order of the vendor parts.
    if (android->fcm_config)
      array.push_back(Json{{"FCM", write_part(*android->fcm_config, kFcmFields)}});
    // Array elements keep insertion order, so the sequence of these tests is what fixes the vendor
    // order in the text.
    if (android->honor_config) {
      array.push_back(Json{{"HONOR", write_part(*android->honor_config, kHonorFields)}});
    }
    if (android->hw_config)
      array.push_back(Json{{"HW", write_part(*android->hw_config, kHwFields)}});
    if (android->mi_config)
      array.push_back(Json{{"MI", write_part(*android->mi_config, kMiFields)}});
    if (android->oppo_config) {
      array.push_back(Json{{"OPPO", write_part(*android->oppo_config, kOppoFields)}});
    }
    if (android->vivo_config) {
      array.push_back(Json{{"VIVO", write_part(*android->vivo_config, kVivoFields)}});
    }
  }
  if (const HarmonyConfig* harmony = harmony_config.get()) {
    array.push_back(Json{{"OHOS", write_part(*harmony, kHarmonyFields)}});
  }
  // Gives the empty text, not "[]"; from() skips parsing for it and leaves the platform parts
  // unset.
  if (array.empty()) return std::string();
  try {
    // Compact output with non-ASCII text left unescaped. The strict handler makes dump throw on
    // invalid UTF-8, which becomes the error below instead of altered text.
    return array.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(EngineError::JsonParserFailed);
  }
}

std::string PushConfig::debug() const {
  // Keeps an unset cell (None) distinct from one set to the empty text.
  const auto text = [](const common::WriteOnce<std::string>& cell) {
    const std::string* v = cell.get();
    return v ? debug_some(debug_text(*v)) : std::string("None");
  };
  const auto part = [](const auto* value, auto&& form) {
    return value ? debug_some(common::json::dump(form(*value))) : std::string("None");
  };
  // Unlike the wire form, this is one object with all vendors as members, and it includes the
  // notification_id.
  const auto android_form = [](const AndroidConfig& a) {
    Json out = Json::object();
    out["notification_id"] = a.notification_id;
    if (a.mi_config) out["MI"] = write_part(*a.mi_config, kMiFields);
    if (a.hw_config) out["HW"] = write_part(*a.hw_config, kHwFields);
    if (a.honor_config) out["HONOR"] = write_part(*a.honor_config, kHonorFields);
    if (a.oppo_config) out["OPPO"] = write_part(*a.oppo_config, kOppoFields);
    if (a.vivo_config) out["VIVO"] = write_part(*a.vivo_config, kVivoFields);
    if (a.fcm_config) out["FCM"] = write_part(*a.fcm_config, kFcmFields);
    return out;
  };
  return DebugRecord("PushConfig")
      .field("disable_push_title", disable_push_title)
      .field("push_title", text(push_title))
      .field("push_content", text(push_content))
      .field("push_data", text(push_data))
      .field("force_show_detail_content", force_show_detail_content)
      .field("template_id", text(template_id))
      .field("android_config", part(android_config.get(), android_form))
      .field("ios_config",
             part(ios_config.get(), [](const IosConfig& v) { return write_part(v, kIosFields); }))
      .field("harmony_config",
             part(harmony_config.get(),
                  [](const HarmonyConfig& v) { return write_part(v, kHarmonyFields); }))
      .finish();
}

}  // namespace vlim
