#pragma once

// Decoding of the image files a page hands the shell into RGBA pixels: PNG (through libpng) and
// ICO, whose entries are PNG or device-independent bitmaps (32-bit BGRA, 24-bit, and 8-, 4- and
// 1-bit palettes, with the AND mask for transparency). Of an ICO's entries the largest is taken.
// The input is untrusted: every read is bounds-checked and no image larger than kMaxImagePixels
// is allocated, so a hostile file is refused with an Error, never read past or grown into
// gigabytes.
//
// Uses: the image commands, and the build's configuration tool for the embedded icons.

#include <cstddef>
#include <cstdint>
#include <span>

#include "shell/app_config.hpp"

namespace mirvak::shell {

// 4096 x 4096: 64 MiB of RGBA.
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;

// Throws core::Error "image of {w}x{h} pixels is larger than the 16777216 pixels allowed" for
// an image of more than kMaxImagePixels.
void check_image_pixels(std::uint64_t width, std::uint64_t height);

// A PNG or an ICO file, told apart by its first bytes. Throws core::Error:
//   "not a PNG or ICO image"
//   "not a readable PNG: {libpng's reason}"
//   "ICO: {what is wrong}" (an entry that is a PNG: "ICO: not a readable PNG entry: {reason}")
//   "image of {w}x{h} pixels is larger than the 16777216 pixels allowed"
Image decode_image(std::span<const std::uint8_t> bytes);
// A PNG file alone: "not a readable PNG: {libpng's reason}" for anything else.
Image decode_png(std::span<const std::uint8_t> bytes);

}  // namespace mirvak::shell
