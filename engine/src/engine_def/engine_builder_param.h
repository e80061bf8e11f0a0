#pragma once
// The host's identity for a new engine. Plain owned values; checked by the C
// interface before they get here.

#include <map>
#include <string>

#include "engine/src/engine_def/platform.h"

namespace vlim {

struct EngineBuilderParam {
  std::string app_key;
  Platform platform = Platform::Unknown;
  std::string device_id;
  std::string package_name;
  std::string sdk_version;
  std::string device_model;
  std::string device_manufacturer;
  std::string os_version;
  std::string app_version;
  // Version of each named SDK component, as the host lists them.
  std::map<std::string, std::string> sdk_versions;

  EngineBuilderParam() = default;
  // Arguments in the order the C interface hands them over; the map comes
  // before the app version.
  EngineBuilderParam(std::string app_key_, Platform platform_, std::string device_id_,
                     std::string package_name_, std::string sdk_version_, std::string device_model_,
                     std::string device_manufacturer_, std::string os_version_,
                     std::map<std::string, std::string> sdk_versions_, std::string app_version_)
      : app_key(std::move(app_key_)),
        platform(platform_),
        device_id(std::move(device_id_)),
        package_name(std::move(package_name_)),
        sdk_version(std::move(sdk_version_)),
        device_model(std::move(device_model_)),
        device_manufacturer(std::move(device_manufacturer_)),
        os_version(std::move(os_version_)),
        app_version(std::move(app_version_)),
        sdk_versions(std::move(sdk_versions_)) {}

  bool operator==(const EngineBuilderParam&) const = default;
};

}  // namespace vlim
