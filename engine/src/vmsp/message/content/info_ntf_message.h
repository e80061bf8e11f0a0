/*
 * Declares a content of one text field besides the inherited base part; from_json builds it,
 * encode and debug give it back as JSON and as a debug record.
 */
#pragma once
// "VL:InfoNtf": an application's notice text.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

class InformationNtfMessage final : public ContentWithBase<InformationNtfMessage> {
 public:
  std::string message;

  [[nodiscard]] auto tie() const { return std::tie(base_info, message); }

  [[nodiscard]] static content_json::JsonResult<InformationNtfMessage> from_json(
      std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  [[nodiscard]] std::string debug() const override;
};

}  // namespace vlim
