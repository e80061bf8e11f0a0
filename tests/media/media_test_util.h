#pragma once
// Images made for the media tests: rasters with coordinates coded into their
// pixels, written as JPEG, PNG, GIF or BMP files by stb's encoders (the
// decoder under test is checked against an independent writer), and the
// size of an encoded image read back.

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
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

// A baseline JPEG with a single (grey) component, every pixel mid-grey: each
// 8 x 8 block codes a DC difference of 0 and an end of block. (stb's writer
// always writes three components.)
inline std::string grey_jpeg_bytes(std::uint16_t w, std::uint16_t h) {
  std::string out("\xFF\xD8", 2);
  const auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  out += std::string("\xFF\xDB", 2);  // quantisation table 0, all ones
  u16(67);
  out.push_back('\0');
  out += std::string(64, '\x01');
  out += std::string("\xFF\xC0", 2);  // baseline frame, one component
  u16(11);
  out.push_back('\x08');
  u16(h);
  u16(w);
  out += std::string("\x01\x01\x11\x00", 4);
  // DC table 0: the standard luminance lengths (category 0 is "00").
  out += std::string("\xFF\xC4", 2);
  u16(3 + 16 + 12);
  out.push_back('\x00');
  out += std::string("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  for (char v = 0; v < 12; ++v) out.push_back(v);
  // AC table 0: end of block is "00", one other code beside it.
  out += std::string("\xFF\xC4", 2);
  u16(3 + 16 + 2);
  out.push_back('\x10');
  out += std::string("\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  out += std::string("\x00\x01", 2);
  out += std::string("\xFF\xDA", 2);  // scan of the one component
  u16(8);
  out += std::string("\x01\x01\x00\x00\x3F\x00", 6);
  // Four zero bits per block, then one-bits up to the byte.
  const std::size_t blocks = static_cast<std::size_t>((w + 7) / 8) * ((h + 7) / 8);
  const std::size_t bits = blocks * 4;
  out += std::string(bits / 8, '\0');
  if (bits % 8 != 0) out.push_back('\x0F');
  out += std::string("\xFF\xD9", 2);
  return out;
}

inline std::string png_bytes(int w, int h, int channels = 3) {
  const auto px = pattern(w, h, channels);
  std::string out;
  stbi_write_png_to_func(&append_bytes, &out, w, h, channels, px.data(), w * channels);
  return out;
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
