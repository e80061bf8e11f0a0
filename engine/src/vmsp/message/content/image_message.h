#pragma once
// "VL:ImgMsg": a picture, sent as a compressed copy (unless the full image is
// wanted) with a small JPEG thumbnail carried in the message as Base64.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/media_content.h"

namespace vlim::logging {
class Logger;
}

namespace vlim {

class ImageMessage final : public MediaContent<ImageMessage> {
 public:
  // The thumbnail: Base64 of a JPEG file. Absent until one is made.
  std::optional<std::string> base64;
  bool is_original = false;  // send the host's file unchanged

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, base64, is_original);
  }

  [[nodiscard]] static content_json::JsonResult<ImageMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;
};

// What the image preparation takes from the engine.
struct ImageSettings {
  std::string file_path;  // the engine's file folder; copies go into its "image"
  std::uint32_t compress_max_side = 1080;
  std::uint32_t thumbnail_long_side = 240;
  std::uint32_t thumbnail_short_side = 100;
  std::uint32_t thumbnail_quality = 30;
  std::shared_ptr<logging::Logger> logger;  // receives the compression's debug records
};

// JPEG quality of the compressed copy.
inline constexpr int kCompressedImageQuality = 75;

// The preparation before sending, blocking (decoding, scaling, encoding,
// files): an uploaded image or one that has a thumbnail passes as it is;
// otherwise it needs a local path. Unless the full image is wanted, a copy
// reduced to `compress_max_side` is written as JPEG into the image folder
// and becomes the local path; a failure to make that copy is recorded and
// the host's file is sent instead (only a folder that cannot be created fails
// the preparation). Then the thumbnail is made from the local path.
[[nodiscard]] Result<void> prepare_image_message(ImageMessage& image,
                                                 const ImageSettings& settings);

}  // namespace vlim
