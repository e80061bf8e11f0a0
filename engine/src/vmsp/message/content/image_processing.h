#pragma once
// Decoded images and what the image preparation does with them: decoding a
// file or bytes (JPEG, PNG, GIF's first frame, BMP), the two reductions and
// the centred cut of a thumbnail, and JPEG or PNG encoding.
//
// Everything here is blocking CPU work: it runs on the blocking pool. The
// image functions take their image by value and release it as soon as their
// result exists, so no second full-size raster stays alive.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/engine_def/engine_error.h"

namespace vlim {

// Images above this many pixels are refused before their raster is
// allocated: a few bytes of header must not cost gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;
// Files above this size are not read into memory for decoding.
inline constexpr std::uint64_t kMaxImageFileBytes = 512ull * 1024 * 1024;

// A raster, rows top to bottom, 1 (grey) or 3 (RGB) bytes per pixel. Never
// empty: both sides are at least 1.
class Image {
 public:
  // A new raster of the given size, contents unset; throws std::bad_alloc.
  Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels);
  // Takes over a raster from the decoder (released with its free function).
  Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
        unsigned char* decoded) noexcept;

  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::size_t stride() const noexcept {
    return static_cast<std::size_t>(width_) * channels_;
  }
  [[nodiscard]] const unsigned char* data() const noexcept { return pixels_.get(); }
  [[nodiscard]] unsigned char* data() noexcept { return pixels_.get(); }

 private:
  struct Free {
    bool decoded = false;
    void operator()(unsigned char* p) const noexcept;
  };

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint8_t channels_;
  std::unique_ptr<unsigned char[], Free> pixels_;
};

enum class ImageFormat : std::uint8_t { Jpeg, Png, Gif, Bmp };

// Why an image could not be had. Its debug form ends the open records.
struct ImageError {
  enum class Kind : std::uint8_t { Io, Unsupported, Decoding, Limits };
  Kind kind;
  std::string detail;

  [[nodiscard]] std::string debug() const;
};

// The format whose signature the bytes start with, or none.
[[nodiscard]] std::optional<ImageFormat> format_from_signature(std::string_view bytes) noexcept;
// The format a file name's extension names (any case), or none.
[[nodiscard]] std::optional<ImageFormat> format_from_path(std::string_view path) noexcept;

// Decodes bytes by the format their signature shows. At most `max_pixels`;
// besides, what would cost the decoder far more than such an image is
// refused before it runs (Limits): PNG data that inflates beyond the size its
// header implies, a JPEG of more than a hundred scans.
[[nodiscard]] std::expected<Image, ImageError> decode_image(
    std::string_view bytes, std::uint64_t max_pixels = kMaxImagePixels);

// The image in the file at `path`: first as the format its extension names;
// failing that, after the record "failed to open image and use alternate
// solution: …", from the file's bytes by their signature (without a second
// read, and without a second decode when the signature names the format
// already tried). No orientation tag is applied. InvalidArgumentMediaLocalPath
// when both fail (with the record of the failing step); ImageFormatError when
// the image is beyond the limits of decode_image.
[[nodiscard]] Result<Image> open_image(std::string_view path);

// The box of a reduction to `size`: both sides times size/m (m the shorter or
// longer side), in single precision, truncated; the image is then resampled
// to the largest size inside that box with its aspect ratio kept.
[[nodiscard]] Image handle_image_reduce_short_to_size(Image image, std::uint32_t size);
[[nodiscard]] Image handle_image_reduce_long_to_size(Image image, std::uint32_t size);
// The centred `long_side` x `short_side` part of a landscape image (width
// above height), `short_side` x `long_side` of any other, clipped to the image.
[[nodiscard]] Image handle_image_cut_long_to_size(Image image, std::uint32_t long_side,
                                                  std::uint32_t short_side);

// The thumbnail of an image: unchanged when no side exceeds `long_side`; an
// elongated image (longer/shorter above long_side/short_side) scaled to
// `short_side` on its shorter side and cut to long_side x short_side; any
// other reduced to `long_side` on its longer side. The elongated case cuts in
// the source's coordinates, so a 60000 x 2 strip never becomes a huge
// intermediate raster.
[[nodiscard]] Image make_thumbnail(Image image, std::uint32_t long_side, std::uint32_t short_side);

// 8-bit RGB encodings (grey is expanded, alpha was dropped at decoding);
// none when the encoder fails.
[[nodiscard]] std::optional<std::string> encode_jpeg(const Image& image, int quality);
[[nodiscard]] std::optional<std::string> encode_png(const Image& image);

// The stem of a compressed image's name: the MD5 of the text as 32
// lower-case hexadecimal digits.
[[nodiscard]] std::string build_image_save_file_name(std::string_view text);

}  // namespace vlim
