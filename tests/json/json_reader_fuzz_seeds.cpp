// Writes the seeds of fuzz_json_reader: documents of each shape the strict
// reader tells apart (integers, unsigned integers and floats at the edges of
// their widths, escapes and surrogate pairs, duplicate keys, nesting at and
// past the depth limit) and the refusals beside them (invalid UTF-8, a lone
// surrogate, text after the document).

#include <string>

#include "common/json/json_reader.h"
#include "tests/support/fuzz_seeds.h"

int main(int argc, char** argv) {
  using vlim::common::json::kDefaultMaxDepth;
  using vlim::test::FuzzSeed;
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const FuzzSeed seeds[] = {
      {"seed-object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":[]})"},
      {"seed-numbers",
       R"([0,-0,7,-1,9223372036854775807,-9223372036854775808,18446744073709551615,)"
       R"(18446744073709551616,1.5,-2.5e-3,1E400,0.1e1])"},
      {"seed-strings", R"(["","\"\\\/\b\f\n\r\t","\u00e9\u4e2d","\ud83d\ude00","é中😀"])"},
      {"seed-duplicate-keys", R"({"k":1,"k":{"k":2}})"},
      {"seed-scalar", R"("text")"},
      {"seed-at-depth-limit", nested(kDefaultMaxDepth)},
      {"seed-past-depth-limit", nested(kDefaultMaxDepth + 1)},
      {"seed-invalid-utf8", "[\"\xff\xc3\x28\xe2\x82\"]"},
      {"seed-lone-surrogate", R"(["\ud800"])"},
      {"seed-trailing-text", "{} x"},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
