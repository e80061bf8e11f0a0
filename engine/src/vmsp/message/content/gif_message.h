#pragma once
// "VL:GIFMsg": an animated image, sent as a copy of the host's file (never
// recompressed, no thumbnail) within the size limit of the navigation data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/src/vmsp/message/content/media_content.h"
#include "engine/src/vmsp/message/message_def.h"

namespace vlim {

class GifMessage final : public MediaContent<GifMessage> {
 public:
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::uint64_t size = 0;  // bytes

  [[nodiscard]] auto tie() const {
    return std::tie(base_info, media_name, local_path, remote_url, width, height, size);
  }

  [[nodiscard]] static MessageType get_msg_type();
  [[nodiscard]] static content_json::JsonResult<GifMessage> from_json(std::string_view text);
  [[nodiscard]] Result<std::string> encode() const override;
  // Without "localPath", keys sorted.
  [[nodiscard]] Result<std::string> encode_for_send() const override;
  [[nodiscard]] std::string debug() const override;
};

// The limit when the navigation data names none: 3 MiB.
inline constexpr std::uint64_t kDefaultGifMaxBytes = 3ull * 1024 * 1024;

// True when `size` bytes exceed the limit of "gifSize" (kilobytes of 1024
// bytes; the default without one). Compared exactly, whatever the server
// sends: a negative limit admits nothing, a huge one does not wrap.
[[nodiscard]] bool gif_size_over_limit(std::uint64_t size, std::optional<std::int64_t> gif_max_kb);

// The stem of a GIF copy's name: the first 32 characters of the text's
// Base64, without "=", with "+" as "-" and "/" as "_".
[[nodiscard]] std::string build_gif_save_file_name(std::string_view text);

// The preparation before sending, blocking (copy, size, decoding): an
// uploaded GIF passes as it is; otherwise it needs a local path, gets an empty
// name from it, is copied into `file_path`/image (the copy becomes the local
// path), gets a size of 0 from the copy, must not exceed the limit of
// `gif_max_kb` (GifMessageSizeOutOfLimit), and gets a missing width or height
// from its first frame. A failure keeps what was done before it.
[[nodiscard]] Result<void> prepare_gif_message(GifMessage& gif, std::string_view file_path,
                                               std::optional<std::int64_t> gif_max_kb);

}  // namespace vlim
