/*
 * Turns a position message between JSON text, typed fields and a debug text. Decoding refuses the
 * whole text when one field cannot be read, while an unfamiliar coordinate system is kept as its
 * number, so it can be encoded again.
 */
#include "engine/src/vmsp/message/content/lbs_message.h"

#include <cmath>

namespace vlim {

using namespace content_json;

std::string LocationType::debug() const {
  switch (kind()) {
    case Unknown: return "Unknown";
    case Wgs84: return "Wgs84";
    case Gcj02: return "Gcj02";
    case Bd09: return "Bd09";
    case UnSupport: break;
  }
  // Negative numbers land here as well as those above 3: -1 gives "UnSupport(-1)", 7 gives
  // "UnSupport(7)".
  return "UnSupport(" + std::to_string(number_) + ")";
}

content_json::JsonResult<LocationMessage> LocationMessage::from_json(std::string_view text) {
  const auto object = parse_object(text);
  if (!object) return refused("LocationMessage");
  const Fields fields(*object, {"longitude", "latitude", "poi", "content", "type"});
  LocationMessage m;
  if (!fields.ok() || !read(fields.get("longitude"), m.longitude) ||
      !read(fields.get("latitude"), m.latitude) || !read(fields.get("poi"), m.poi) ||
      !read(fields.get("content"), m.base64)) {
    return refused("LocationMessage");
  }
  // Any JSON integer; only its low 16 bits count (65537 is Wgs84).
  std::uint16_t type = 0;
  if (!read_low16(fields.get("type"), type)) return refused("LocationMessage");
  // The 16 bits are reread as signed: 65535 becomes -1, which counts as UnSupport and which encode
  // writes as -1, not as 65535.
  m.location_type = LocationType::from_number(static_cast<std::int16_t>(type));
  m.base_info = fields.base_info();
  return m;
}

Result<std::string> LocationMessage::encode() const {
  // Only NaN and the infinities are stopped; a finite value beyond the range of degrees, such as
  // 200, passes.
  if (!std::isfinite(longitude) || !std::isfinite(latitude)) {
    return std::unexpected(EngineError::JsonParserFailed);
  }
  OrderedJson out = ordered_with_base(base_info);
  out["longitude"] = longitude;
  out["latitude"] = latitude;
  out["poi"] = poi;
  out["content"] = base64;
  out["type"] = location_type.number();
  return dump(out);
}

std::string LocationMessage::debug() const {
  return DebugRecord("LocationMessage")
      .field("base_info", debug_base_info(base_info))
      .field("longitude", fmt::format("{}", longitude))
      .field("latitude", fmt::format("{}", latitude))
      .field("poi", debug_text(poi))
      .field("base64", debug_text(base64))
      .field("location_type", location_type.debug())
      .finish();
}

}  // namespace vlim
