#pragma once

// Image files made by the test itself: a PNG written by libpng, device-independent bitmaps as
// ICO files hold them, and ICO files around either. Small enough to state every pixel.

#include <png.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "shell/app_config.hpp"

namespace mirvak::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes png_file(const shell::Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    throw std::runtime_error(png.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    throw std::runtime_error(png.message);
  out.resize(size);
  return out;
}

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, std::uint16_t(v));
  put16(b, std::uint16_t(v >> 16));
}

// A bitmap as an ICO entry holds it: header, palette, colour rows and AND mask, rows bottom-up.
struct Dib {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 32;
  std::vector<std::array<std::uint8_t, 3>> palette;  // RGB, for 1, 4 and 8 bits
  std::vector<std::uint32_t> pixels;                 // top row first: a palette index, or 0xAARRGGBB
  std::vector<bool> transparent;                     // the AND mask, top row first; empty: none written
};

inline Bytes dib_bytes(const Dib& d) {
  Bytes b;
  put32(b, 40);
  put32(b, d.width);
  put32(b, d.height * 2);
  put16(b, 1);
  put16(b, d.bits);
  for (int i = 0; i < 6; ++i) put32(b, i == 4 ? std::uint32_t(d.palette.size()) : 0);
  for (const auto& c : d.palette) b.insert(b.end(), {c[2], c[1], c[0], 0});
  auto rows = [&](std::uint32_t bits, auto value_at) {
    const std::size_t stride = (d.width * bits + 31) / 32 * 4;
    for (std::uint32_t y = d.height; y-- > 0;) {
      Bytes row(stride, 0);
      for (std::uint32_t x = 0; x < d.width; ++x) {
        const std::uint32_t v = value_at(y * d.width + x);
        if (bits >= 24) {
          for (std::uint32_t k = 0; k < bits / 8; ++k) row[x * (bits / 8) + k] = std::uint8_t(v >> (8 * k));
        } else {
          const std::uint32_t bit = x * bits;
          row[bit / 8] |= std::uint8_t(v << (8 - bits - bit % 8));
        }
      }
      b.insert(b.end(), row.begin(), row.end());
    }
  };
  rows(d.bits, [&](std::size_t i) { return d.pixels[i]; });  // BGRA little-endian is 0xAARRGGBB
  if (!d.transparent.empty()) rows(1, [&](std::size_t i) { return std::uint32_t(d.transparent[i]); });
  return b;
}

struct IcoImage {
  std::uint32_t width, height;  // as the directory states them
  std::uint16_t bits;
  Bytes data;
};

inline Bytes ico_file(const std::vector<IcoImage>& images) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, std::uint16_t(images.size()));
  std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
  for (const auto& i : images) {
    b.push_back(std::uint8_t(i.width));
    b.push_back(std::uint8_t(i.height));
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, i.bits);
    put32(b, std::uint32_t(i.data.size()));
    put32(b, offset);
    offset += std::uint32_t(i.data.size());
  }
  for (const auto& i : images) b.insert(b.end(), i.data.begin(), i.data.end());
  return b;
}

// A 3 x 2 image whose every pixel differs, alpha included.
inline shell::Image sample_image() {
  return shell::Image{3, 2, {255, 0, 0, 255,   0, 255, 0, 128,   0, 0, 255, 0,
                             10, 20, 30, 40,   200, 100, 50, 255, 1, 2, 3, 254}};
}

}  // namespace mirvak::test
