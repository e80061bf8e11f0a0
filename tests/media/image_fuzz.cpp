// Feeds arbitrary bytes to the image decoder as the fallback of the image
// open does, then runs what the preparation runs on a decoded image: a
// thumbnail and its JPEG. The pixel cap is lowered so that the fuzzer spends
// its time on formats, not on allocating large rasters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/vmsp/message/content/image_processing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlim;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto image = decode_image(bytes, 4'000'000);
  if (!image) {
    if (image.error().debug().size() > 1024) std::abort();
    return 0;
  }
  if (image->width() == 0 || image->height() == 0) std::abort();
  const Image thumbnail = make_thumbnail(std::move(*image), 240, 100);
  if (thumbnail.width() > 240 || thumbnail.height() > 240) std::abort();
  if (!encode_jpeg(thumbnail, 30)) std::abort();
  return 0;
}
