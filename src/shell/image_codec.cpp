/*
 * Turns PNG and ICO bytes into RGBA images. decode_image picks a decoder from the leading
 * signature: PNG goes to libpng's simplified API through read_png, and ICO goes to decode_ico.
 * decode_ico picks one directory entry and passes it to read_png when it starts with the PNG
 * signature, or to decode_dib otherwise. Every ICO read goes through Reader, whose bounds checks
 * turn any out-of-range offset into an "ICO: truncated ..." error. Both decoders call
 * check_image_pixels before the pixel buffer is allocated.
 */
#include "shell/image_codec.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace mirvak::shell {

namespace {

using core::Error;
using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<std::uint8_t, 4> kIcoSignature{0, 0, 1, 0};

// True only when bytes is at least as long as prefix and begins with it.
bool starts_with(Bytes bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// ---------------------------------------------------------------- PNG

// `what` heads the error text: "not a readable PNG" or "ICO: not a readable PNG entry".
Image read_png(Bytes bytes, const char* what) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Frees what libpng holds on every way out; safe after finish_read has freed it.
  struct Release {
    png_image* p;
    ~Release() { png_image_free(p); }
  } release{&png};
  // begin_read parses only the header, so width and height are known and the pixel limit is
  // checked before any pixel memory is allocated.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    throw Error::with_cause(what, png.message);
  check_image_pixels(png.width, png.height);
  // Asking for PNG_FORMAT_RGBA makes libpng convert any colour type and depth to 8-bit RGBA, so
  // PNG_IMAGE_SIZE is width*height*4 and the row stride of 0 means tightly packed rows.
  png.format = PNG_FORMAT_RGBA;
  Image out{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr))
    throw Error::with_cause(what, png.message);
  return out;
}

// ---------------------------------------------------------------- ICO

[[noreturn]] void bad_ico(const std::string& why) { throw Error("ICO: " + why); }

// Little-endian reads inside one span; anything past its end is "truncated".
struct Reader {
  Bytes bytes;
  const char* part;

  // Testing offset first keeps bytes.size() - offset from wrapping below zero.
  void need(std::uint64_t offset, std::uint64_t size) const {
    if (offset > bytes.size() || size > bytes.size() - offset) bad_ico(std::string("truncated ") + part);
  }
  std::uint8_t u8(std::uint64_t at) const {
    need(at, 1);
    return bytes[at];
  }
  std::uint16_t u16(std::uint64_t at) const {
    need(at, 2);
    // Little-endian: the bytes 0x34 0x12 give 0x1234.
    return std::uint16_t(bytes[at] | bytes[at + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t at) const {
    need(at, 4);
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
  }
};

struct IcoEntry {
  std::uint32_t width, height;  // as the directory says (0 there means 256)
  std::uint16_t bit_count;
  // Where the entry's data lies in the whole file, in bytes.
  std::uint32_t size, offset;
};

// Bytes of one bitmap row: rows are padded to whole 32-bit words.
std::uint64_t row_stride(std::uint64_t width, std::uint64_t bits) { return (width * bits + 31) / 32 * 4; }

// A device-independent bitmap as ICO stores it: a BITMAPINFOHEADER whose height counts the colour
// rows and the AND-mask rows together, the palette, the colour rows bottom-up, then the mask.
Image decode_dib(Bytes dib) {
  const Reader r{dib, "bitmap"};
  const std::uint32_t header = r.u32(0);
  // The fields read below reach byte 36 of a 40-byte BITMAPINFOHEADER, so a shorter header is
  // refused.
  if (header < 40) bad_ico(fmt::format("bitmap header of {} bytes", header));
  const auto width = static_cast<std::int32_t>(r.u32(4));
  const auto stacked = static_cast<std::int32_t>(r.u32(8));
  const std::uint16_t bits = r.u16(14);
  const std::uint32_t compression = r.u32(16);
  const std::uint32_t colours_used = r.u32(32);
  // The stored height counts colour and mask rows, so it must be even; negative heights (top-down
  // bitmaps) are refused too.
  if (width <= 0 || stacked <= 0 || stacked % 2 != 0)
    bad_ico(fmt::format("bitmap of {}x{} rows", width, stacked));
  if (compression != 0) bad_ico(fmt::format("compressed bitmap (method {})", compression));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    bad_ico(fmt::format("bitmap of {} bits per pixel", bits));
  const std::uint64_t w = std::uint64_t(width), h = std::uint64_t(stacked) / 2;
  check_image_pixels(w, h);

  // The palette follows the header, whose size is its own first field, so longer header versions
  // are skipped over.
  std::uint64_t at = header;
  std::vector<std::array<std::uint8_t, 4>> palette;  // RGBA
  if (bits <= 8) {
    // Zero means the full palette of 2^bits colours, e.g. 16 for 4 bits; more than that is
    // refused.
    const std::uint64_t count = colours_used == 0 ? (1u << bits) : colours_used;
    if (count > (1u << bits)) bad_ico(fmt::format("palette of {} colours for {} bits", count, bits));
    r.need(at, count * 4);
    for (std::uint64_t i = 0; i < count; ++i, at += 4)
      palette.push_back({dib[at + 2], dib[at + 1], dib[at], 255});
  }
  const std::uint64_t stride = row_stride(w, bits);
  const std::uint64_t colour_at = at;
  r.need(colour_at, stride * h);
  const std::uint64_t mask_stride = row_stride(w, 1);
  const std::uint64_t mask_at = colour_at + stride * h;
  // A 32-bit bitmap carries its own alpha and may leave the mask out.
  const bool has_mask = mask_at <= dib.size() && mask_stride * h <= dib.size() - mask_at;
  if (!has_mask && bits != 32) r.need(mask_at, mask_stride * h);

  Image out{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(w * h * 4)};
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < h; ++y) {
    // Rows are stored bottom-up, so output row y comes from stored row h-1-y.
    const std::uint8_t* row = dib.data() + colour_at + (h - 1 - y) * stride;
    std::uint8_t* px = out.rgba.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, px += 4) {
      if (bits == 32 || bits == 24) {
        const std::uint8_t* s = row + x * (bits / 8);
        // BGR(A) becomes RGBA; a 24-bit pixel is opaque.
        px[0] = s[2], px[1] = s[1], px[2] = s[0], px[3] = bits == 32 ? s[3] : 255;
        any_alpha = any_alpha || (bits == 32 && s[3] != 0);
        continue;
      }
      const std::uint64_t bit = x * bits;
      // Indexes are packed from the high bits: at 4 bits, x=0 takes the high nibble (shift 4) and
      // x=1 the low one (shift 0).
      const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
      // A palette shorter than 2^bits (colours_used set) can leave an index without a colour.
      if (index >= palette.size()) bad_ico(fmt::format("colour {} is not in the palette of {}", index, palette.size()));
      std::memcpy(px, palette[index].data(), 4);
    }
  }
  // The mask governs unless the bitmap's own alpha says something (a 32-bit image whose alpha
  // is all zero is one drawn for the mask).
  if (has_mask && !(bits == 32 && any_alpha)) {
    for (std::uint64_t y = 0; y < h; ++y) {
      const std::uint8_t* row = dib.data() + mask_at + (h - 1 - y) * mask_stride;
      for (std::uint64_t x = 0; x < w; ++x)
        out.rgba[(y * w + x) * 4 + 3] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  }
  return out;
}

Image decode_ico(Bytes bytes) {
  const Reader dir{bytes, "directory"};
  const std::uint16_t count = dir.u16(4);
  if (count == 0) bad_ico("no images in the directory");
  // After the 6-byte header (count at offset 4) come count 16-byte entries, all of which must be
  // present.
  dir.need(6, std::uint64_t(count) * 16);
  std::optional<IcoEntry> best;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = 6 + std::uint64_t(i) * 16;
    // Entry bytes: width at 0, height at 1 (0 meaning 256), bit count at 6, data size at 8, data
    // offset at 12.
    IcoEntry e{dir.u8(at) == 0 ? 256u : dir.u8(at), dir.u8(at + 1) == 0 ? 256u : dir.u8(at + 1), dir.u16(at + 6),
               dir.u32(at + 8), dir.u32(at + 12)};
    const auto area = [](const IcoEntry& x) { return std::uint64_t(x.width) * x.height; };
    // Largest area wins and a tie goes to more bits; e.g. 48x48 at 8 bits beats 32x32 at 32 bits,
    // and on a full tie the earlier entry stays.
    if (!best || area(e) > area(*best) || (area(e) == area(*best) && e.bit_count > best->bit_count)) best = e;
  }
  const Reader image{bytes, "image"};
  // The entry must lie wholly inside the file before subspan takes it.
  image.need(best->offset, best->size);
  const Bytes entry = bytes.subspan(best->offset, best->size);
  if (starts_with(entry, kPngSignature)) return read_png(entry, "ICO: not a readable PNG entry");
  return decode_dib(entry);
}

}  // namespace

void check_image_pixels(std::uint64_t width, std::uint64_t height) {
  // E.g. 4097x4096 is refused, while 8192x2048 (exactly 16777216) is allowed.
  if (width * height > kMaxImagePixels)
    throw Error(fmt::format("image of {}x{} pixels is larger than the {} pixels allowed", width, height,
                            kMaxImagePixels));
}

Image decode_image(Bytes bytes) {
  if (starts_with(bytes, kPngSignature)) return read_png(bytes, "not a readable PNG");
  if (starts_with(bytes, kIcoSignature)) return decode_ico(bytes);
  throw Error("not a PNG or ICO image");
}

// Skips the ICO path: an ICO file here fails as an unreadable PNG.
Image decode_png(Bytes bytes) { return read_png(bytes, "not a readable PNG"); }

}  // namespace mirvak::shell
