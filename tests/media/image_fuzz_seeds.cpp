// Writes the seeds of fuzz_image_open into the folder it is given, made by
// the same code as the media tests' files: small forms of the two shapes that
// once cost gigabytes or minutes (a PNG whose data inflates far beyond its
// one pixel, a JPEG of hundreds of empty scans) and the layouts beside them
// that must keep decoding (interlaced PNG, progressive JPEG).

#include <string>

#include "tests/media/media_test_util.h"
#include "tests/support/fuzz_seeds.h"

int main(int argc, char** argv) {
  using namespace vlim::test;
  const std::string zlib = zeros_zlib(1);
  const FuzzSeed seeds[] = {
      {"seed-png-bomb", png_bomb(1)},
      {"seed-png-bomb-apple",
       png_with_data({1, 1, 8, 0, false}, zlib.substr(2, zlib.size() - 6), true)},
      {"seed-jpeg-many-scans", progressive_grey_jpeg_bytes(64, 64, 300)},
      {"seed-png-interlaced", png_of_shape({13, 7, 8, 2, true})},
      {"seed-png-16-bit-rgba", png_of_shape({5, 4, 16, 6, true})},
      {"seed-png-palette", png_of_shape({7, 3, 4, 3, false})},
      {"seed-jpeg-progressive", progressive_grey_jpeg_bytes(40, 24, 10)},
      {"seed-jpeg", jpeg_bytes(32, 24)},
      {"seed-gif", gif_bytes(7, 5)},
      {"seed-bmp", bmp_bytes(9, 7)},
  };
  return write_fuzz_seeds(argc, argv, seeds);
}
