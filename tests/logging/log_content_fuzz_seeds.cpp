// Writes the seeds of fuzz_log_content, in its input's form: field names
// joined by "|", a NUL, then the values separated by NUL bytes (a value is
// taken as the JSON it holds when it parses). Names with and without values,
// a repeated name, values of every JSON kind, and text that is not valid
// UTF-8 in a name and in a value.

#include <string>

#include "tests/support/fuzz_seeds.h"

namespace {

// The input for `names` and `values`.
std::string input(std::string names, std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    names += '\0';
    names += value;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  const FuzzSeed seeds[] = {
      {"seed-fields", input("code|msg_uid|duration", {"200", "uid-1", "1.5"})},
      {"seed-json-values", input("a|b|c|d", {R"({"k":[1,2]})", "[true,null]", "\"quoted\"", "-7"})},
      {"seed-repeated-name", input("a|b|a", {"1", "2", "3"})},
      {"seed-more-names", input("a|b|c", {"only one"})},
      {"seed-more-values", input("a", {"1", "2", "3"})},
      {"seed-empty-names", input("||", {"", ""})},
      {"seed-invalid-utf8", input("na\xffme|b", {"val\xc3\x28ue", "\xe2\x82"})},
      {"seed-names-only", "description"},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
