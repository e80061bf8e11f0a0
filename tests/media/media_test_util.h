#pragma once
// Images made for the media tests: rasters with coordinates coded into their
// pixels, written as JPEG, PNG, GIF or BMP files by stb's encoders (the
// decoder under test is checked against an independent writer), and the
// size of an encoded image read back.

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "engine/src/vmsp/message/content/image_processing.h"
#include "tests/support/temp_dir.h"

namespace vlim::test {

// Red follows x, green follows y (each modulo 256), blue is x / 256.
inline Image coded_image(std::uint32_t w, std::uint32_t h) {
  Image image(w, h, 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = image.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = static_cast<unsigned char>(x & 0xFF);
      p[1] = static_cast<unsigned char>(y & 0xFF);
      p[2] = static_cast<unsigned char>((x >> 8) & 0xFF);
    }
  }
  return image;
}

inline void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

// Pixels of `channels` bytes each, a smooth pattern.
inline std::vector<unsigned char> pattern(int w, int h, int channels) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
            static_cast<unsigned char>((x * (c + 1) + y * 3) & 0xFF);
      }
    }
  }
  return px;
}

inline std::string jpeg_bytes(int w, int h, int quality = 90) {
  const auto px = pattern(w, h, 3);
  std::string out;
  stbi_write_jpg_to_func(&append_bytes, &out, w, h, 3, px.data(), quality);
  return out;
}

// The head of a JPEG with a single (grey) component, every pixel mid-grey,
// up to its first scan: quantisation table 0 of all ones, the frame
// (`frame_marker`: baseline or progressive), a DC table whose category 0 is
// "00" and an AC table whose end of block is "00". (stb's writer always
// writes three components, and only baseline.)
inline std::string grey_jpeg_head(char frame_marker, std::uint16_t w, std::uint16_t h) {
  std::string out("\xFF\xD8", 2);
  const auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  out += std::string("\xFF\xDB", 2);
  u16(67);
  out.push_back('\0');
  out += std::string(64, '\x01');
  out.push_back('\xFF');
  out.push_back(frame_marker);
  u16(11);
  out.push_back('\x08');
  u16(h);
  u16(w);
  out += std::string("\x01\x01\x11\x00", 4);
  // DC table 0: the standard luminance lengths.
  out += std::string("\xFF\xC4", 2);
  u16(3 + 16 + 12);
  out.push_back('\x00');
  out += std::string("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  for (char v = 0; v < 12; ++v) out.push_back(v);
  // AC table 0: end of block, one other code beside it.
  out += std::string("\xFF\xC4", 2);
  u16(3 + 16 + 2);
  out.push_back('\x10');
  out += std::string("\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  out += std::string("\x00\x01", 2);
  return out;
}

// A scan of the one component over coefficients `first`..`last` whose
// entropy-coded data is `codes` two-bit "00" codes per block, then one-bits
// up to the byte. `tables` names the DC (high half) and AC table it uses.
inline void append_grey_scan(std::string& out, std::uint16_t w, std::uint16_t h, char first,
                             char last, int codes, char tables = '\x00') {
  out += std::string("\xFF\xDA\x00\x08\x01\x01", 6);
  out.push_back(tables);
  out.push_back(first);
  out.push_back(last);
  out.push_back('\0');
  const std::size_t blocks = static_cast<std::size_t>((w + 7) / 8) * ((h + 7) / 8);
  const std::size_t bits = blocks * 2 * static_cast<std::size_t>(codes);
  out += std::string(bits / 8, '\0');
  if (bits % 8 != 0) out.push_back(static_cast<char>(0xFF >> (bits % 8)));
}

// A baseline grey JPEG: one scan, each block a DC difference of 0 and an end
// of block.
inline std::string grey_jpeg_bytes(std::uint16_t w, std::uint16_t h) {
  std::string out = grey_jpeg_head('\xC0', w, h);
  append_grey_scan(out, w, h, 0, 63, 2);
  out += std::string("\xFF\xD9", 2);
  return out;
}

// A progressive grey JPEG of `scans` scans: the DC scan, then AC scans of
// nothing but ends of band, the shape with which thousands of scans fit in a
// small file.
inline std::string progressive_grey_jpeg_bytes(std::uint16_t w, std::uint16_t h, int scans) {
  std::string out = grey_jpeg_head('\xC2', w, h);
  append_grey_scan(out, w, h, 0, 0, 1);
  for (int k = 1; k < scans; ++k) append_grey_scan(out, w, h, 1, 63, 1);
  out += std::string("\xFF\xD9", 2);
  return out;
}

inline std::string png_bytes(int w, int h, int channels = 3) {
  const auto px = pattern(w, h, channels);
  std::string out;
  stbi_write_png_to_func(&append_bytes, &out, w, h, channels, px.data(), w * channels);
  return out;
}

// A PNG written chunk by chunk, for what stb's writer cannot make:
// interlaced images, other bit depths, and image data that does not match
// the header.
struct PngShape {
  std::uint32_t w;
  std::uint32_t h;
  std::uint8_t depth;
  std::uint8_t colour;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  bool interlaced;
};

inline void append_png_chunk(std::string& out, std::string_view type, std::string_view body) {
  const auto u32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  u32(static_cast<std::uint32_t>(body.size()));
  const std::string typed = std::string(type) + std::string(body);
  out += typed;
  u32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The filtered rows (filter "none") of the shape, pass after pass when
// interlaced. An 8-bit RGB image takes its pixels from pattern(w, h, 3);
// other shapes are all zero.
inline std::string png_rows(const PngShape& s) {
  static constexpr std::uint8_t kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  const auto px = pattern(static_cast<int>(s.w), static_cast<int>(s.h), 3);
  const bool rgb8 = s.colour == 2 && s.depth == 8;
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  std::string out;
  for (const Pass& p :
       s.interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
    std::vector<std::uint32_t> xs;
    for (std::uint32_t x = p.x0; x < s.w; x += p.dx) xs.push_back(x);
    if (xs.empty()) continue;
    const std::size_t row_bytes = (xs.size() * kSamples[s.colour] * s.depth + 7) / 8;
    for (std::uint32_t y = p.y0; y < s.h; y += p.dy) {
      out.push_back('\0');
      if (!rgb8) {
        out.append(row_bytes, '\0');
        continue;
      }
      for (const std::uint32_t x : xs) {
        out.append(reinterpret_cast<const char*>(&px[(static_cast<std::size_t>(y) * s.w + x) * 3]),
                   3);
      }
    }
  }
  return out;
}

inline std::string zlib_bytes(std::string_view raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// A zlib stream of `mib` MiB of zero bytes, made quickly: after a full flush
// the compressor starts afresh, so the compressed form of one MiB is the
// same every time and is repeated; the checksum is computed for the whole.
inline std::string zeros_zlib(std::size_t mib) {
  const std::string zeros(1 << 20, '\0');
  std::string out(compressBound(1 << 20) + 64, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = 1 << 20;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FULL_FLUSH);
  const std::string first(out.data(), out.size() - z.avail_out);
  const std::size_t before_end = out.size() - z.avail_out;
  deflate(&z, Z_FINISH);
  const std::string end(out.data() + before_end, out.size() - z.avail_out - before_end - 4);
  deflateEnd(&z);
  std::string stream = first.substr(0, 2);
  const std::string_view block = std::string_view(first).substr(2);
  stream.reserve(2 + block.size() * mib + end.size() + 4);
  for (std::size_t k = 0; k < mib; ++k) stream += block;
  stream += end;
  // Adler-32 of n zero bytes: the first sum stays 1, the second is n.
  const std::uint64_t n = static_cast<std::uint64_t>(mib) << 20;
  const std::uint32_t adler = static_cast<std::uint32_t>((n % 65521) << 16 | 1);
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<char>(adler >> shift));
  return stream;
}

// A PNG of the shape with `data` as its image data; a palette of one colour
// when it needs one. `apple` writes the chunk of Apple's variant, whose data
// is deflate without the zlib wrapper.
inline std::string png_with_data(const PngShape& s, std::string_view data, bool apple = false,
                                 std::size_t chunk = 65536) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  if (apple) append_png_chunk(out, "CgBI", std::string("\x50\x00\x20\x02", 4));
  std::string header;
  for (const std::uint32_t v : {s.w, s.h}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift));
  }
  header += {static_cast<char>(s.depth), static_cast<char>(s.colour), '\0', '\0',
             static_cast<char>(s.interlaced ? 1 : 0)};
  append_png_chunk(out, "IHDR", header);
  if (s.colour == 3) append_png_chunk(out, "PLTE", std::string("\x10\x20\x30", 3));
  // Data chunks of at most 64 KiB by default, as encoders write them.
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    append_png_chunk(out, "IDAT", data.substr(at, chunk));
  }
  append_png_chunk(out, "IEND", "");
  return out;
}

inline std::string png_of_shape(const PngShape& s) {
  return png_with_data(s, zlib_bytes(png_rows(s)));
}

// A PNG that declares one grey pixel and whose data inflates to `mib` MiB
// of zeros: 1024 MiB take about a megabyte of file.
inline std::string png_bomb(std::size_t mib) {
  return png_with_data({1, 1, 8, 0, false}, zeros_zlib(mib));
}

inline std::string bmp_bytes(int w, int h) {
  const auto px = pattern(w, h, 3);
  std::string out;
  stbi_write_bmp_to_func(&append_bytes, &out, w, h, 3, px.data());
  return out;
}

// A one-frame GIF of w x h pixels, all of the first colour of a two-colour
// table (LZW minimum code size 2: clear, then one index per pixel, restarting
// before the code table would grow).
inline std::string gif_bytes(std::uint16_t w, std::uint16_t h) {
  std::string out = "GIF89a";
  const auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  u16(w);
  u16(h);
  out += std::string("\x80\x00\x00", 3);  // global table of 2 colours
  out += std::string("\x00\x00\x00\xff\xff\xff", 6);
  out += ',';
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  out.push_back('\0');
  out.push_back('\x02');  // LZW minimum code size
  // Codes of 3 bits: clear (4), then pixel 0, clear again every second code
  // so the width never grows; end (5) at the end.
  std::string data;
  std::uint32_t bits = 0;
  int nbits = 0;
  const auto code = [&](std::uint32_t c) {
    bits |= c << nbits;
    nbits += 3;
    while (nbits >= 8) {
      data.push_back(static_cast<char>(bits & 0xFF));
      bits >>= 8;
      nbits -= 8;
    }
  };
  const std::uint32_t pixels = static_cast<std::uint32_t>(w) * h;
  for (std::uint32_t i = 0; i < pixels; ++i) {
    code(4);
    code(0);
  }
  code(5);
  if (nbits > 0) data.push_back(static_cast<char>(bits & 0xFF));
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<char>(n));
    out.append(data, at, n);
  }
  out.push_back('\0');
  out.push_back(';');
  return out;
}

struct EncodedSize {
  int w = 0;
  int h = 0;
  bool operator==(const EncodedSize&) const = default;
};

// The size of an encoded image, or 0 x 0 when it cannot be read.
inline EncodedSize encoded_size(std::string_view bytes) {
  EncodedSize s;
  int comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                             static_cast<int>(bytes.size()), &s.w, &s.h, &comp)) {
    return {};
  }
  return s;
}

inline std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

}  // namespace vlim::test
