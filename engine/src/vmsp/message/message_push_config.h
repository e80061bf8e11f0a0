#pragma once
// Push-notification settings that travel with a message: title, text, data,
// template, two switches and per-platform options. The platform options go on
// the wire as one JSON array (`PushConfig::to_string`) and come back from a
// received message through `PushConfig::from`.

#include <optional>
#include <string>

#include "common/json/json_value.h"
#include "common/write_once.h"
#include "engine/src/engine_def/engine_error.h"

namespace vlim::pb {
class PbMessage;
}  // namespace vlim::pb

namespace vlim {

// Every field is optional: an absent one is left out of the JSON form, and
// null reads as absent.
struct IosConfig {
  std::optional<std::string> thread_id;           // "thread-id"
  std::optional<std::string> category;            // "category"
  std::optional<std::string> apns_collapse_id;    // "apns-collapse-id"
  std::optional<std::string> rich_media_uri;      // "richMediaUri"
  std::optional<std::string> interruption_level;  // "interruption-level"
  bool operator==(const IosConfig&) const = default;
};

struct MIConfig {
  std::optional<std::string> mi_channel_id;  // "channelId"
  bool operator==(const MIConfig&) const = default;
};

struct HWConfig {
  std::optional<std::string> hw_channel_id;  // "channelId"
  std::optional<std::string> hw_importance;  // "importance"
  std::optional<std::string> hw_image_url;   // "image"
  std::optional<std::string> hw_category;    // "category"
  bool operator==(const HWConfig&) const = default;
};

struct HonorConfig {
  std::optional<std::string> honor_importance;  // "importance"
  std::optional<std::string> honor_image_url;   // "image"
  bool operator==(const HonorConfig&) const = default;
};

struct OPPOConfig {
  std::optional<std::string> oppo_channel_id;  // "channelId"
  bool operator==(const OPPOConfig&) const = default;
};

struct VIVOConfig {
  std::optional<std::string> vivo_category;  // "category"
  std::optional<std::string> vivo_type;      // "classification"
  bool operator==(const VIVOConfig&) const = default;
};

struct FCMConfig {
  std::optional<std::string> fcm_channel_id;    // "channelId"
  std::optional<std::string> fcm_collapse_key;  // "collapse_key"
  std::optional<std::string> fcm_image_url;     // "imageUrl"
  bool operator==(const FCMConfig&) const = default;
};

struct HarmonyConfig {
  std::optional<std::string> image_url;  // "image"
  std::optional<std::string> category;   // "category"
  bool operator==(const HarmonyConfig&) const = default;
};

struct AndroidConfig {
  std::string notification_id;              // never part of the JSON form
  std::optional<MIConfig> mi_config;        // "MI"
  std::optional<HWConfig> hw_config;        // "HW"
  std::optional<HonorConfig> honor_config;  // "HONOR"
  std::optional<OPPOConfig> oppo_config;    // "OPPO"
  std::optional<VIVOConfig> vivo_config;    // "VIVO"
  std::optional<FCMConfig> fcm_config;      // "FCM"
  bool operator==(const AndroidConfig&) const = default;

  // Reads the Android options out of a platform JSON array: its object
  // elements are merged (a later key replaces an earlier one) and read as one
  // object of vendor parts. Anything unreadable gives an AndroidConfig
  // without vendor parts; never fails.
  [[nodiscard]] static AndroidConfig from(const common::json::Value& platform);
};

// A default-constructed PushConfig has every part unset and both switches off.
struct PushConfig {
  bool disable_push_title = false;
  common::WriteOnce<std::string> push_title;
  common::WriteOnce<std::string> push_content;
  common::WriteOnce<std::string> push_data;
  bool force_show_detail_content = false;
  common::WriteOnce<std::string> template_id;
  common::WriteOnce<AndroidConfig> android_config;
  common::WriteOnce<IosConfig> ios_config;
  common::WriteOnce<HarmonyConfig> harmony_config;

  bool operator==(const PushConfig&) const = default;

  // The push settings of a received message; never fails.
  [[nodiscard]] static PushConfig from(const pb::PbMessage& message);

  // The platform JSON array: the iOS element, one element per Android vendor
  // part in ascending key order, then the HarmonyOS element; members sorted
  // at every level. The empty text when there is nothing to write.
  [[nodiscard]] Result<std::string> to_string() const;

  // Record form; the platform parts are shown in their JSON form.
  [[nodiscard]] std::string debug() const;
};

}  // namespace vlim
