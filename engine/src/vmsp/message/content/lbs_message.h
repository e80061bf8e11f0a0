#pragma once
// "VL:LBSMsg": a geographic position with its coordinate system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

// The coordinate system of a location. Numbers 0 to 3 name the known systems;
// any other signed 16-bit number is carried as it came.
class LocationType {
 public:
  enum Kind : std::uint8_t { Unknown, Wgs84, Gcj02, Bd09, UnSupport };

  constexpr LocationType() noexcept = default;
  // The variant of a 16-bit number taken as a signed value.
  [[nodiscard]] static constexpr LocationType from_number(std::int16_t number) noexcept {
    return LocationType(number);
  }
  [[nodiscard]] constexpr Kind kind() const noexcept {
    return number_ >= 0 && number_ <= 3 ? static_cast<Kind>(number_) : UnSupport;
  }
  // The JSON number: 0 to 3 for the named systems, the payload otherwise.
  [[nodiscard]] constexpr std::int16_t number() const noexcept { return number_; }
  [[nodiscard]] std::string debug() const;

  bool operator==(const LocationType&) const = default;

 private:
  constexpr explicit LocationType(std::int16_t number) noexcept : number_(number) {}
  std::int16_t number_ = 0;
};

class LocationMessage final : public ContentWithBase<LocationMessage> {
 public:
  double longitude = 0;
  double latitude = 0;
  std::string poi;
  std::string base64;  // a Base64 image, carried unchanged
  LocationType location_type;

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, longitude, latitude, poi, base64, location_type);
  }

  [[nodiscard]] static content_json::JsonResult<LocationMessage> from_json(std::string_view text);
  // JsonParserFailed when a coordinate is not a finite number: JSON has no
  // form for it, and a text that could not be read back must not be stored.
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
