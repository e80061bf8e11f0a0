// Writes the seeds of fuzz_wire_utf8, texts for a string field: valid UTF-8
// of each sequence length and at the edges of its ranges, and each way a
// sequence is refused (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, a code point above U+10FFFF, bytes that start
// no sequence).

#include "tests/support/fuzz_seeds.h"

int main(int argc, char** argv) {
  using vlim::test::FuzzSeed;
  const FuzzSeed seeds[] = {
      {"seed-ascii", "plain text"},
      {"seed-empty", ""},
      {"seed-valid",
       "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf "
       "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
      {"seed-stray-continuation", "a\x80z"},
      {"seed-truncated", "ab\xe2\x82"},
      {"seed-overlong", "\xc0\xaf \xe0\x80\xaf"},
      {"seed-surrogate", "\xed\xa0\x80"},
      {"seed-above-max", "\xf4\x90\x80\x80"},
      {"seed-no-start", "\xf8\x88\x80\x80\x80 \xff\xfe"},
  };
  return vlim::test::write_fuzz_seeds(argc, argv, seeds);
}
