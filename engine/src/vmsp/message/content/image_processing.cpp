#include "engine/src/vmsp/message/content/image_processing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "common/dev_log.h"
#include "common/md5_hex.h"
#include "common/unique_fd.h"
#include "engine/src/vmsp/message/message_debug.h"

namespace vlim {
namespace {

constexpr std::string_view kImageProcessingTarget = "vlim::vmsp::message::content::image_message";

__extension__ using Wide = unsigned __int128;

struct Dims {
  std::uint32_t w;
  std::uint32_t h;
  bool operator==(const Dims&) const = default;
};

struct Rect {
  std::uint32_t x;
  std::uint32_t y;
  std::uint32_t w;
  std::uint32_t h;
};

Dims dims_of(const Image& image) {
  return {image.width(), image.height()};
}

// A float to an unsigned 32-bit integer: truncated toward zero, negative and
// NaN to 0, too large to the largest value.
std::uint32_t truncate_to_u32(float f) noexcept {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(f);
}

// The box of a reduction to `size` by the side `m`.
Dims reduce_box(Dims d, std::uint32_t size, std::uint32_t m) {
  const float s = static_cast<float>(size) / static_cast<float>(m);
  return {truncate_to_u32(s * static_cast<float>(d.w)),
          truncate_to_u32(s * static_cast<float>(d.h))};
}

// The largest size inside `box` with the aspect ratio of `d`, rounded to the
// nearest pixel, each side at least 1. A box side of 0 counts as 1, so that a
// long thin strip keeps its length.
Dims fit_inside(Dims d, Dims box) {
  const Wide bw = std::max<std::uint32_t>(box.w, 1);
  const Wide bh = std::max<std::uint32_t>(box.h, 1);
  Wide w = 0;
  Wide h = 0;
  if (bw * d.h <= bh * d.w) {  // the width is the tighter side
    w = bw;
    h = (2 * bw * d.h + d.w) / (2 * static_cast<Wide>(d.w));
  } else {
    h = bh;
    w = (2 * bh * d.w + d.h) / (2 * static_cast<Wide>(d.h));
  }
  return {static_cast<std::uint32_t>(std::max<Wide>(w, 1)),
          static_cast<std::uint32_t>(std::max<Wide>(h, 1))};
}

// Half of what `side` has beyond `length`; nothing when it has no more. (A
// wrapping subtraction would put the cut outside the image and leave nothing
// of it when rounding made the side a pixel shorter than `length`.)
std::uint32_t half_surplus(std::uint32_t side, std::uint32_t length) {
  return side > length ? (side - length) / 2 : 0;
}

Rect cut_rect(Dims d, std::uint32_t long_side, std::uint32_t short_side) {
  Rect r{};
  if (d.w > d.h) {
    r = {half_surplus(d.w, long_side), 0, long_side, short_side};
  } else {
    r = {0, half_surplus(d.h, long_side), short_side, long_side};
  }
  r.x = std::min(r.x, d.w);
  r.y = std::min(r.y, d.h);
  r.w = std::min(r.w, d.w - r.x);
  r.h = std::min(r.h, d.h - r.y);
  return r;
}

// Resamples the region `r` of `image`, taken as an image of size `scaled`, to
// r.w x r.h; that is the same as resampling the whole image to `scaled` and
// cutting `r` out of it, without the intermediate raster.
Image resample(const Image& image, Dims scaled, Rect r) {
  Image out(r.w, r.h, image.channels());
  const float s0 = static_cast<float>(r.x) / static_cast<float>(scaled.w);
  const float t0 = static_cast<float>(r.y) / static_cast<float>(scaled.h);
  const float s1 = static_cast<float>(r.x + r.w) / static_cast<float>(scaled.w);
  const float t1 = static_cast<float>(r.y + r.h) / static_cast<float>(scaled.h);
  // The box filter averages the source area behind each pixel: the fast,
  // thumbnail-style resampling; channels are averaged independently.
  const int ok = stbir_resize_region(
      image.data(), static_cast<int>(image.width()), static_cast<int>(image.height()),
      static_cast<int>(image.stride()), out.data(), static_cast<int>(out.width()),
      static_cast<int>(out.height()), static_cast<int>(out.stride()), STBIR_TYPE_UINT8,
      image.channels(), STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
      STBIR_FILTER_BOX, STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
  if (!ok) throw std::bad_alloc();  // the arguments are valid: only memory can fail
  return out;
}

Image crop(const Image& image, Rect r) {
  Image out(r.w, r.h, image.channels());
  const std::size_t row = out.stride();
  for (std::uint32_t y = 0; y < r.h; ++y) {
    std::memcpy(out.data() + y * row,
                image.data() + (static_cast<std::size_t>(r.y) + y) * image.stride() +
                    static_cast<std::size_t>(r.x) * image.channels(),
                row);
  }
  return out;
}

Image reduce(Image image, std::uint32_t size, bool by_short) {
  const Dims d = dims_of(image);
  const Dims out =
      fit_inside(d, reduce_box(d, size, by_short ? std::min(d.w, d.h) : std::max(d.w, d.h)));
  if (out == d) return image;
  return resample(image, out, Rect{0, 0, out.w, out.h});
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Png: return "Png";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::Bmp: return "Bmp";
  }
  return "Unknown";
}

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::unexpected<ImageError> image_error(ImageError::Kind kind, std::string detail) {
  return std::unexpected(ImageError{kind, std::move(detail)});
}

std::unexpected<ImageError> decoding_error(ImageFormat format) {
  const char* reason = stbi_failure_reason();
  return image_error(ImageError::Kind::Decoding,
                     std::string(format_name(format)) + ": " + (reason ? reason : "corrupt image"));
}

// Real encoders write one scan per component, or up to a dozen or two for a
// progressive image; every scan costs the decoder a pass over all blocks of
// the image, so thousands of empty scans in a small file cost minutes. A
// hundred leaves room for unusual progressions while bounding that cost to
// a small multiple of a normal decode.
constexpr unsigned kMaxJpegScans = 100;

// Walks the markers of a JPEG the way the decoder reads them and checks what
// the decoder would take on trust: every Huffman table must hold at most 256
// codes (more would be written past the decoder's tables), every table a scan
// decodes with must have been defined before it (the decoder would read the
// never written memory of an undefined one, and with it index past its
// tables), and there must be at most kMaxJpegScans scans. A Decoding error
// also when the marker structure cannot be followed, since the decoder might
// then read a table this walk did not see.
std::optional<ImageError> jpeg_markers_fit(std::string_view b) {
  const auto unfollowable = [] {
    return ImageError{ImageError::Kind::Decoding,
                      "Jpeg: a Huffman table holds more than 256 codes, or the markers cannot "
                      "be followed"};
  };
  // The decoder's tables: [0] DC, [1] AC, four of each.
  bool defined[2][4] = {};
  bool progressive = false;
  // Bytes past the end read as 0, as the decoder reads them.
  const auto byte = [&b](std::size_t i) -> unsigned {
    return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
  };
  unsigned scans = 0;
  std::size_t i = 2;  // after the start of image
  while (i < b.size()) {
    if (byte(i) != 0xFF) return unfollowable();
    while (i < b.size() && byte(i) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const unsigned marker = byte(i++);
    if (marker == 0xD9) return std::nullopt;                             // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (i + 2 > b.size()) return std::nullopt;  // cut short: the decoder stops there
    const std::size_t length = (std::size_t{byte(i)} << 8) | byte(i + 1);
    if (length < 2) return unfollowable();
    if (marker == 0xC4) {
      // The decoder reads table after table, each a class byte, 16 counts
      // and the codes, for as long as the segment's length is not used up,
      // whatever the tables themselves claim.
      std::size_t at = i + 2;
      long left = static_cast<long>(length) - 2;
      while (left > 0) {
        unsigned codes = 0;
        for (std::size_t k = 1; k <= 16; ++k) codes += byte(at + k);
        if (codes > 256) return unfollowable();
        // Class and number; the decoder refuses any other.
        const unsigned table = byte(at);
        if ((table >> 4) <= 1 && (table & 15) <= 3) defined[table >> 4][table & 15] = true;
        at += 17 + codes;
        left -= 17 + static_cast<long>(codes);
      }
      if (left != 0) return unfollowable();  // the decoder refuses this segment too
    }
    if (marker >= 0xC0 && marker <= 0xC2) progressive = marker == 0xC2;  // the frames it reads
    // One to four components (the decoder refuses any other count), each
    // naming its DC and AC table. A progressive DC scan decodes with the DC
    // table only, and its refinements with none; a progressive AC scan with
    // the AC table only.
    if (const unsigned components = byte(i + 2);
        marker == 0xDA && components >= 1 && components <= 4) {
      const std::size_t after = i + 3 + 2 * std::size_t{components};
      const bool dc_scan = byte(after) == 0;
      const bool uses_dc = !progressive || (dc_scan && (byte(after + 2) >> 4) == 0);
      const bool uses_ac = !progressive || !dc_scan;
      for (unsigned k = 0; k < components; ++k) {
        const unsigned tables = byte(i + 4 + 2 * std::size_t{k});
        const unsigned dc = tables >> 4;
        const unsigned ac = tables & 15;
        if (dc > 3 || ac > 3) continue;  // the decoder refuses the scan
        if ((uses_dc && !defined[0][dc]) || (uses_ac && !defined[1][ac])) {
          return ImageError{ImageError::Kind::Decoding,
                            "Jpeg: a scan uses a Huffman table that no earlier segment defined"};
        }
      }
    }
    i += length;
    if (marker == 0xDA) {
      if (++scans > kMaxJpegScans) {
        return ImageError{ImageError::Kind::Limits,
                          "Jpeg: more than " + std::to_string(kMaxJpegScans) + " scans"};
      }
      // Entropy-coded data: stuffed zeros and restart markers belong to it;
      // it ends at the next other marker.
      while (i + 1 < b.size() && !(byte(i) == 0xFF && byte(i + 1) != 0x00 && byte(i + 1) != 0xFF &&
                                   (byte(i + 1) < 0xD0 || byte(i + 1) > 0xD7))) {
        ++i;
      }
      if (i + 1 >= b.size()) return std::nullopt;
    }
  }
  return std::nullopt;
}

// Calls `visit(type, body)` for each chunk of a PNG before its end chunk,
// until `visit` returns false. False when a chunk claims more bytes than
// follow it: the decoder allocates a data chunk's claimed length before it
// reads it, so a few bytes could otherwise cost gigabytes.
template <class Visit>
bool walk_png_chunks(std::string_view b, Visit&& visit) {
  std::size_t at = 8;  // after the signature
  while (at + 8 <= b.size()) {
    const auto byte = [&b](std::size_t k) {
      return std::uint32_t{static_cast<unsigned char>(b[k])};
    };
    const std::uint32_t length =
        byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IEND") return true;
    if (length > b.size() - (at + 8)) return false;
    if (!visit(type, b.substr(at + 8, length))) return true;
    at += 12 + static_cast<std::size_t>(length);
  }
  return true;
}

// What a PNG's header tells, as the decoder reads it: the first header chunk
// counts, and a CgBI chunk anywhere before the end makes it Apple's variant.
struct PngHeader {
  bool valid = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  std::uint8_t samples = 0;  // per pixel, before any palette is applied
  bool interlaced = false;
  bool raw_deflate = false;  // Apple's variant: deflate data without the zlib wrapper
};

PngHeader png_header(std::string_view b) {
  PngHeader out;
  bool seen = false;
  walk_png_chunks(b, [&](std::string_view type, std::string_view body) {
    if (type == "CgBI") out.raw_deflate = true;
    if (type != "IHDR" || seen) return true;
    seen = true;
    if (body.size() != 13) return true;
    const auto u8 = [&body](std::size_t k) { return static_cast<std::uint8_t>(body[k]); };
    const auto u32 = [&u8](std::size_t k) {
      return std::uint32_t{u8(k)} << 24 | std::uint32_t{u8(k + 1)} << 16 |
             std::uint32_t{u8(k + 2)} << 8 | u8(k + 3);
    };
    static constexpr std::uint8_t kSamples[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    const std::uint8_t depth = u8(8);
    const std::uint8_t colour = u8(9);
    if ((depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) && colour < 7 &&
        kSamples[colour] != 0 && u8(12) <= 1) {
      out.valid = true;
      out.width = u32(0);
      out.height = u32(4);
      out.depth = depth;
      out.samples = kSamples[colour];
      out.interlaced = u8(12) == 1;
    }
    return true;
  });
  return out;
}

// The bytes of filtered rows the header implies: per row a filter byte and
// the packed samples, for each of the seven passes of an interlaced image.
std::uint64_t png_raw_size(const PngHeader& png) {
  const auto rows = [&png](Wide w, Wide h) -> Wide {
    if (w == 0 || h == 0) return 0;
    return h * (1 + (w * png.samples * png.depth + 7) / 8);
  };
  Wide total = 0;
  if (!png.interlaced) {
    total = rows(png.width, png.height);
  } else {
    static constexpr std::uint32_t kX0[] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr std::uint32_t kY0[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr std::uint32_t kDx[] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr std::uint32_t kDy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      const Wide w = png.width > kX0[p] ? (Wide{png.width} - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
      const Wide h = png.height > kY0[p] ? (Wide{png.height} - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
      total += rows(w, h);
    }
  }
  return static_cast<std::uint64_t>(std::min<Wide>(total, UINT64_MAX));
}

// Inflates the image data (every data chunk, in order) into a small scratch
// buffer, only counting it, and stops as soon as there is more than the
// header implies: a 1 x 1 image of a megabyte of data must not inflate to a
// gigabyte in the decoder. The zlib wrapper is checked as the decoder checks
// it (the window size is ignored) and its checksum is not read, so that this
// refuses no stream the decoder takes but for its size or a corruption.
std::optional<ImageError> png_data_fits(std::string_view bytes, const PngHeader& png) {
  const auto corrupt = [](std::string_view why) {
    return ImageError{ImageError::Kind::Decoding, "Png: the image data " + std::string(why)};
  };
  const std::uint64_t limit = png_raw_size(png);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  const std::unique_ptr<z_stream, int (*)(z_streamp)> end(&z, &inflateEnd);
  unsigned char wrapper[2];
  std::size_t wrapper_left = png.raw_deflate ? 0 : 2;
  unsigned char scratch[32 * 1024];
  std::uint64_t produced = 0;
  std::optional<ImageError> verdict = corrupt("ends before its last block");
  bool ended = false;
  walk_png_chunks(bytes, [&](std::string_view type, std::string_view body) {
    if (type != "IDAT") return true;
    while (wrapper_left > 0 && !body.empty()) {
      wrapper[2 - wrapper_left--] = static_cast<unsigned char>(body.front());
      body.remove_prefix(1);
      if (wrapper_left == 0 && ((wrapper[0] * 256u + wrapper[1]) % 31 != 0 ||
                                (wrapper[1] & 32) != 0 || (wrapper[0] & 15) != 8)) {
        verdict = corrupt("has no valid zlib header");
        return false;
      }
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    do {
      z.next_out = scratch;
      z.avail_out = sizeof scratch;
      const int status = inflate(&z, Z_NO_FLUSH);
      produced += sizeof scratch - z.avail_out;
      if (produced > limit) {
        verdict = ImageError{ImageError::Kind::Limits,
                             "Png: the image data inflates to more than the " +
                                 std::to_string(limit) + " bytes its header implies"};
        return false;
      }
      if (status == Z_STREAM_END) {
        ended = true;
        return false;
      }
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      if (status == Z_BUF_ERROR) break;  // this chunk is used up
      if (status != Z_OK) {
        verdict = corrupt("is corrupt");
        return false;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  });
  if (ended) return std::nullopt;
  if (wrapper_left > 0) return corrupt("has no valid zlib header");
  // Otherwise the data ended early: the decoder would go on reading zero bits
  // past the end, which can inflate without bound.
  return verdict;
}

// Decodes `bytes` as `format` (their signature already shows it), refusing too
// many pixels before anything is allocated.
std::expected<Image, ImageError> decode_as(ImageFormat format, std::string_view bytes,
                                           std::uint64_t max_pixels) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return image_error(ImageError::Kind::Limits, "too many bytes");
  }
  // What the decoder cannot be trusted with, found before it sees the bytes.
  if (format == ImageFormat::Jpeg) {
    if (auto unsafe = jpeg_markers_fit(bytes)) return std::unexpected(std::move(*unsafe));
  } else if (format == ImageFormat::Png) {
    if (!walk_png_chunks(bytes, [](std::string_view, std::string_view) { return true; })) {
      return image_error(ImageError::Kind::Decoding, "Png: a chunk is longer than the file");
    }
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0;
  int h = 0;
  int comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return decoding_error(format);
  if (w <= 0 || h <= 0) return image_error(ImageError::Kind::Decoding, "empty image");
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  if (pixels > max_pixels) {
    return image_error(ImageError::Kind::Limits, std::to_string(w) + "x" + std::to_string(h) +
                                                     " is above " + std::to_string(max_pixels) +
                                                     " pixels");
  }
  if (format == ImageFormat::Png) {
    // After the pixel cap, which bounds what this inflates. The header read
    // here is the one the decoder reported, but it is capped by itself too.
    const PngHeader png = png_header(bytes);
    if (!png.valid) return image_error(ImageError::Kind::Decoding, "Png: no valid header");
    if (std::uint64_t{png.width} * png.height > max_pixels) {
      return image_error(ImageError::Kind::Limits, "Png: the header is above the pixel limit");
    }
    if (auto unsafe = png_data_fits(bytes, png)) return std::unexpected(std::move(*unsafe));
  }
  // Grey stays grey (it becomes RGB only when encoded); alpha is dropped.
  const int channels = comp <= 2 ? 1 : 3;
  unsigned char* raster = stbi_load_from_memory(data, len, &w, &h, &comp, channels);
  if (!raster) return decoding_error(format);
  if (w <= 0 || h <= 0 ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > max_pixels) {
    stbi_image_free(raster);
    return image_error(ImageError::Kind::Decoding, "size changed while decoding");
  }
  return Image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
               static_cast<std::uint8_t>(channels), raster);
}

// Reading a whole image file, at most kMaxImageFileBytes.
struct FileRead {
  enum class Failed : std::uint8_t { None, Open, Read } failed = Failed::None;
  int error = 0;  // the system's error number
  std::string bytes;
};

FileRead read_image_file(const std::string& path) {
  FileRead out;
  // Non-blocking, so that a FIFO cannot stall the pool thread.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {FileRead::Failed::Open, errno, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {FileRead::Failed::Read, errno, {}};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    return {FileRead::Failed::Read, EFBIG, {}};
  }
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char piece[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {FileRead::Failed::Read, errno, {}};
    if (n == 0) return out;
    if (out.bytes.size() + static_cast<std::size_t>(n) > kMaxImageFileBytes) {
      return {FileRead::Failed::Read, EFBIG, {}};  // the file grew while it was read
    }
    out.bytes.append(piece, static_cast<std::size_t>(n));
  }
}

// The first step of open_image: the file as the format its extension names.
// When the file was read, its bytes are kept for the second step; `decoded`
// tells that they were decoded as the format their signature shows, which is
// all the second step would do with them.
struct NamedOpen {
  std::expected<Image, ImageError> image;
  std::optional<std::string> bytes;
  bool decoded = false;
};

NamedOpen open_as_named_format(const std::string& path) {
  const auto format = format_from_path(path);
  if (!format) {
    return {image_error(ImageError::Kind::Unsupported,
                        "the file extension names no supported image format"),
            std::nullopt, false};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return {image_error(ImageError::Kind::Io, "not a regular file"), std::nullopt, false};
  }
  FileRead file = read_image_file(path);
  if (file.failed != FileRead::Failed::None) {
    return {image_error(ImageError::Kind::Io, os_error(file.error)), std::nullopt, false};
  }
  if (format_from_signature(file.bytes) != format) {
    return {image_error(ImageError::Kind::Decoding,
                        std::string(format_name(*format)) + ": the bytes are not of this format"),
            std::move(file.bytes), false};
  }
  return {decode_as(*format, file.bytes, kMaxImagePixels), std::nullopt, true};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

Image::Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels)
    : width_(width),
      height_(height),
      channels_(channels),
      pixels_(new unsigned char[static_cast<std::size_t>(width) * height * channels], Free{false}) {
}

Image::Image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
             unsigned char* decoded) noexcept
    : width_(width), height_(height), channels_(channels), pixels_(decoded, Free{true}) {}

void Image::Free::operator()(unsigned char* p) const noexcept {
  if (decoded) {
    stbi_image_free(p);
  } else {
    delete[] p;
  }
}

std::string ImageError::debug() const {
  std::string_view kind_name;
  switch (kind) {
    case Kind::Io: kind_name = "IoError"; break;
    case Kind::Unsupported: kind_name = "Unsupported"; break;
    case Kind::Decoding: kind_name = "Decoding"; break;
    case Kind::Limits: kind_name = "Limits"; break;
  }
  return std::string(kind_name) + "(" + debug_text(detail) + ")";
}

std::optional<ImageFormat> format_from_signature(std::string_view bytes) noexcept {
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
  if (bytes.starts_with("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_path(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view jpeg : {"jpg", "jpeg", "jpe", "jfif"}) {
    if (equals_ignoring_case(ext, jpeg)) return ImageFormat::Jpeg;
  }
  if (equals_ignoring_case(ext, "png")) return ImageFormat::Png;
  if (equals_ignoring_case(ext, "gif")) return ImageFormat::Gif;
  if (equals_ignoring_case(ext, "bmp")) return ImageFormat::Bmp;
  return std::nullopt;
}

std::expected<Image, ImageError> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  const auto format = format_from_signature(bytes);
  if (!format) {
    return image_error(ImageError::Kind::Unsupported, "the image format could not be determined");
  }
  return decode_as(*format, bytes, max_pixels);
}

Result<Image> open_image(std::string_view path_text) {
  const std::string path(path_text);
  NamedOpen first = open_as_named_format(path);
  if (first.image) return std::move(*first.image);
  common::dev_log::error(kImageProcessingTarget,
                         "failed to open image and use alternate solution: {}",
                         first.image.error().debug());

  std::expected<Image, ImageError> image = std::move(first.image);
  // Bytes already decoded as their own format would only fail again, at the
  // same cost: each open decodes at most once.
  if (!first.decoded) {
    FileRead file;
    if (first.bytes) {
      file.bytes = std::move(*first.bytes);
    } else {
      file = read_image_file(path);
    }
    if (file.failed == FileRead::Failed::Open) {
      common::dev_log::error(kImageProcessingTarget, "file::open: open image error {}",
                             os_error(file.error));
      return std::unexpected(EngineError::InvalidArgumentMediaLocalPath);
    }
    if (file.failed == FileRead::Failed::Read) {
      common::dev_log::error(kImageProcessingTarget, "read_to_end: open image error {}",
                             os_error(file.error));
      return std::unexpected(EngineError::InvalidArgumentMediaLocalPath);
    }
    image = decode_image(file.bytes);
  }
  if (!image) {
    common::dev_log::error(kImageProcessingTarget, "load_from_memory: open image error {}",
                           image.error().debug());
    // An image too large to be decoded is refused as a format the engine
    // does not take, not as a bad path.
    return std::unexpected(image.error().kind == ImageError::Kind::Limits
                               ? EngineError::ImageFormatError
                               : EngineError::InvalidArgumentMediaLocalPath);
  }
  return std::move(*image);
}

Image handle_image_reduce_short_to_size(Image image, std::uint32_t size) {
  return reduce(std::move(image), size, true);
}

Image handle_image_reduce_long_to_size(Image image, std::uint32_t size) {
  return reduce(std::move(image), size, false);
}

Image handle_image_cut_long_to_size(Image image, std::uint32_t long_side,
                                    std::uint32_t short_side) {
  return crop(image, cut_rect(dims_of(image), long_side, short_side));
}

Image make_thumbnail(Image image, std::uint32_t long_side, std::uint32_t short_side) {
  const Dims d = dims_of(image);
  if (d.w <= long_side && d.h <= long_side) return image;
  const std::uint32_t longer = std::max(d.w, d.h);
  const std::uint32_t shorter = std::min(d.w, d.h);
  if (static_cast<float>(longer) / static_cast<float>(shorter) <=
      static_cast<float>(long_side) / static_cast<float>(short_side)) {
    return handle_image_reduce_long_to_size(std::move(image), long_side);
  }
  // Elongated: scale the shorter side to short_side, then cut the centre.
  if (shorter == short_side)
    return handle_image_cut_long_to_size(std::move(image), long_side, short_side);
  const Dims scaled = fit_inside(d, reduce_box(d, short_side, shorter));
  return resample(image, scaled, cut_rect(scaled, long_side, short_side));
}

namespace {

void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// The RGB pixels of an image: its own when it has three channels, else a grey
// image expanded into `storage`.
const unsigned char* rgb_pixels(const Image& image, std::unique_ptr<unsigned char[]>& storage) {
  if (image.channels() == 3) return image.data();
  const std::size_t pixels = static_cast<std::size_t>(image.width()) * image.height();
  storage.reset(new unsigned char[pixels * 3]);
  for (std::size_t i = 0; i < pixels; ++i) {
    storage[3 * i] = storage[3 * i + 1] = storage[3 * i + 2] = image.data()[i];
  }
  return storage.get();
}

}  // namespace

std::optional<std::string> encode_jpeg(const Image& image, int quality) {
  std::unique_ptr<unsigned char[]> storage;
  const unsigned char* rgb = rgb_pixels(image, storage);
  std::string out;
  if (!stbi_write_jpg_to_func(&append_to_string, &out, static_cast<int>(image.width()),
                              static_cast<int>(image.height()), 3, rgb, quality)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encode_png(const Image& image) {
  std::unique_ptr<unsigned char[]> storage;
  const unsigned char* rgb = rgb_pixels(image, storage);
  std::string out;
  if (!stbi_write_png_to_func(&append_to_string, &out, static_cast<int>(image.width()),
                              static_cast<int>(image.height()), 3, rgb,
                              static_cast<int>(image.width()) * 3)) {
    return std::nullopt;
  }
  return out;
}

std::string build_image_save_file_name(std::string_view text) {
  auto hex = common::md5_hex({text});
  if (!hex) throw std::bad_alloc();  // a digest fails only for want of memory
  return std::move(*hex);
}

}  // namespace vlim
