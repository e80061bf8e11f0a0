// Feeds arbitrary bytes to the strict reader; whatever it accepts must write
// back to text that reads again to the same free value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlim::common::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);
  if (!value) return 0;
  if (const Object* o = value->as_object()) (void)o->first_duplicate();
  std::string written = to_text(*value);
  auto again = parse(written);
  if (!again) std::abort();
  if (to_text(*again) != written) std::abort();
  return 0;
}
