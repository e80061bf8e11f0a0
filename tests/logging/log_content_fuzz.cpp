// Record contents are built from outside text (server fields, host values):
// whatever the bytes, building one must not throw and must give one valid
// UTF-8 JSON object.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "logger/src/log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First part: the names; the rest: values separated by NUL bytes, each
  // given as a string or, when it parses, as the JSON it holds.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view names = input.substr(0, split);
  std::vector<nlohmann::json> values;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    while (true) {
      const std::size_t end = rest.find('\0');
      const std::string_view piece = rest.substr(0, end);
      auto parsed = nlohmann::json::parse(piece, nullptr, false);
      values.push_back(parsed.is_discarded() ? nlohmann::json(std::string(piece))
                                             : std::move(parsed));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  const std::string content = vlim::logging::Logger::create_log_content(names, values);
  if (!vlim::common::utf8::is_valid(content)) std::abort();
  const auto back = nlohmann::json::parse(content, nullptr, false);
  if (back.is_discarded() || !back.is_object()) std::abort();
  return 0;
}
