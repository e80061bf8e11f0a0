#pragma once
// "VL:CmdMsg" and "VL:CmdNtf": an application's named command with a data
// text. The two kinds share their fields and JSON form and differ only in
// their message type.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/content_json.h"

namespace vlim {

namespace content_json {
// "name" then "data", both strings, both optional.
[[nodiscard]] bool read_command(std::string_view text, std::optional<BaseInfo>& base_info,
                                std::string& name, std::string& data);
[[nodiscard]] Result<std::string> write_command(const std::optional<BaseInfo>& base_info,
                                                const std::string& name, const std::string& data);
[[nodiscard]] std::string debug_command(std::string_view kind,
                                        const std::optional<BaseInfo>& base_info,
                                        const std::string& name, const std::string& data);
}  // namespace content_json

template <class Derived>
class NamedCommandContent : public ContentWithBase<Derived> {
 public:
  std::string name;
  std::string data;

  [[nodiscard]] auto tie() const { return std::tie(this->base_info, name, data); }

  [[nodiscard]] static content_json::JsonResult<Derived> from_json(std::string_view text) {
    Derived m;
    if (!content_json::read_command(text, m.base_info, m.name, m.data)) {
      return content_json::refused(Derived::kKindName);
    }
    return m;
  }
  [[nodiscard]] Result<std::string> encode() const override {
    return content_json::write_command(this->base_info, name, data);
  }
  [[nodiscard]] std::string debug() const override {
    return content_json::debug_command(Derived::kKindName, this->base_info, name, data);
  }
};

class CommandMessage final : public NamedCommandContent<CommandMessage> {
 public:
  static constexpr std::string_view kKindName = "CommandMessage";
};

class CommandNtfMessage final : public NamedCommandContent<CommandNtfMessage> {
 public:
  static constexpr std::string_view kKindName = "CommandNtfMessage";
};

}  // namespace vlim
