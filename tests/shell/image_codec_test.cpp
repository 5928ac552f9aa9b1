/*
 * Tests decode_image on PNG and ICO bytes built by the test helpers. Well-formed files must yield
 * the expected width, height and RGBA bytes. Broken or oversized files must throw core::Error
 * whose chain text starts with a known reason. Every prefix of a file, and many random corruptions
 * of it, must either decode to a consistent image or throw. error_of turns either outcome into one
 * string, used both as a failure message and as the value compared with expected reasons, and
 * crc32 lets one test rewrite a PNG header while keeping its chunk checksum valid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/error.hpp"
#include "shell/image_codec.hpp"
#include "support/image_files.hpp"

namespace mirvak::shell {
namespace {

using test::Bytes;
using test::Dib;
using ::testing::StartsWith;

// On success the text names the decoded size, so a case that was expected to fail shows what it
// produced instead.
std::string error_of(const Bytes& bytes) {
  try {
    const Image image = decode_image(bytes);
    return "decoded " + std::to_string(image.width) + "x" + std::to_string(image.height);
  } catch (const core::Error& e) {
    return e.chain_text();
  }
}

TEST(ImageCodec, PngAndIcoFilesDecodeToTheirPixels) {
  const Image sample = test::sample_image();
  const Bytes png = test::png_file(sample);
  // A 2 x 2 bitmap with colours, alpha and the bottom-up row order to get right.
  const Dib bgra{2, 2, 32, {}, {0xFF112233, 0x80445566, 0x00778899, 0x01AABBCC}, {}};
  // Expected pixels follow the Dib values in the same order: 0xFF112233 becomes 0x11, 0x22, 0x33,
  // and its top byte 0xFF goes last as alpha. 0x00778899 keeps alpha 0 because the other pixels
  // carry nonzero alpha.
  const Image bgra_rgba{2, 2, {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0x80,
                               0x77, 0x88, 0x99, 0x00, 0xAA, 0xBB, 0xCC, 0x01}};
  // 24 bits: rows of 9 bytes padded to 12; the mask makes the second pixel transparent.
  const Dib rgb{3, 2, 24, {}, {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00010203, 0x00040506, 0x00070809},
                {false, true, false, false, false, false}};
  // The masked second pixel keeps its colour 0, 255, 0 but gets alpha 0; the rest get alpha 255,
  // since 24-bit pixels carry no alpha of their own.
  const Image rgb_rgba{3, 2, {255, 0, 0, 255, 0, 255, 0, 0,   0, 0, 255, 255,
                              1, 2, 3, 255,   4, 5, 6, 255,   7, 8, 9, 255}};
  const std::vector<std::array<std::uint8_t, 3>> palette = {{0, 0, 0}, {255, 255, 255}, {9, 8, 7}};
  // Indices 2, 1, 0, 2 pick palette colours; the masked third pixel keeps colour 0 of the palette
  // but gets alpha 0.
  const Dib indexed8{2, 2, 8, palette, {2, 1, 0, 2}, {false, false, true, false}};
  const Image indexed8_rgba{2, 2, {9, 8, 7, 255, 255, 255, 255, 255, 0, 0, 0, 0, 9, 8, 7, 255}};
  // Three 4-bit pixels end on half a byte.
  const Dib indexed4{3, 1, 4, palette, {1, 2, 0}, {false, false, false}};
  const Image indexed4_rgba{3, 1, {255, 255, 255, 255, 9, 8, 7, 255, 0, 0, 0, 255}};
  // Nine 1-bit pixels spill into a second byte, so the ninth pixel's bit is read from there; only
  // the first pixel is masked.
  const Dib indexed1{9, 1, 1, {{0, 0, 0}, {255, 255, 255}}, {1, 0, 0, 0, 0, 0, 0, 0, 1},
                     {true, false, false, false, false, false, false, false, false}};
  Image indexed1_rgba{9, 1, {}};
  // Builds the expected row: white at x 0 and 8, black between them, and alpha 0 only for the
  // masked first pixel.
  for (int x = 0; x < 9; ++x) {
    const std::uint8_t c = (x == 0 || x == 8) ? 255 : 0;
    indexed1_rgba.rgba.insert(indexed1_rgba.rgba.end(), {c, c, c, std::uint8_t(x == 0 ? 0 : 255)});
  }
  // Alpha all zero: an image drawn for its mask.
  const Dib maskonly{2, 1, 32, {}, {0x00FF0000, 0x000000FF}, {true, false}};
  // Every alpha byte of the bitmap is zero, so alpha comes from the mask instead: the masked first
  // pixel gets 0 and the second gets 255, while both keep their colours.
  const Image maskonly_rgba{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};

  struct Case {
    const char* what;
    Bytes file;
    Image image;
  };
  // In both mixed directories the decoded image is the larger entry (3 x 2 over 2 x 2, or 3 x 2
  // over 1 x 1), whether that entry is the PNG or the bitmap.
  const Case cases[] = {
      {"png", png, sample},
      {"ico of a png, beside a smaller bitmap",
       test::ico_file({{2, 2, 32, test::dib_bytes(bgra)}, {3, 2, 32, png}}), sample},
      {"ico of a 32-bit bitmap", test::ico_file({{2, 2, 32, test::dib_bytes(bgra)}}), bgra_rgba},
      {"ico of a 32-bit bitmap with a mask drawn for it", test::ico_file({{2, 1, 32, test::dib_bytes(maskonly)}}),
       maskonly_rgba},
      {"ico of a 24-bit bitmap, beside a smaller png",
       test::ico_file({{1, 1, 32, test::png_file(Image{1, 1, {1, 1, 1, 1}})}, {3, 2, 24, test::dib_bytes(rgb)}}),
       rgb_rgba},
      {"ico of an 8-bit bitmap", test::ico_file({{2, 2, 8, test::dib_bytes(indexed8)}}), indexed8_rgba},
      {"ico of a 4-bit bitmap", test::ico_file({{3, 1, 4, test::dib_bytes(indexed4)}}), indexed4_rgba},
      {"ico of a 1-bit bitmap", test::ico_file({{9, 1, 1, test::dib_bytes(indexed1)}}), indexed1_rgba},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image got;
    // ASSERT stops the test at the first case that throws, with error_of's reason as the message.
    ASSERT_NO_THROW(got = decode_image(c.file)) << error_of(c.file);
    EXPECT_EQ(got.width, c.image.width);
    EXPECT_EQ(got.height, c.image.height);
    EXPECT_EQ(got.rgba, c.image.rgba);
  }
}

// The standard CRC of PNG chunks, to forge a header that libpng accepts.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The mask 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is XORed in only on a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

TEST(ImageCodec, MalformedAndHostileFilesAreRefusedWithAReason) {
  const Bytes png = test::png_file(test::sample_image());
  // Bytes 16 to 23 of a PNG are the IHDR width and height, big-endian; the loop writes the same
  // four bytes into both.
  Bytes huge_png = png;  // IHDR claims 100000 x 100000
  for (int at : {16, 20}) {
    huge_png[at] = 0, huge_png[at + 1] = 0x01, huge_png[at + 2] = 0x86, huge_png[at + 3] = 0xA0;
  }
  // The CRC covers the chunk type and its 13 data bytes (bytes 12 to 28) and is stored big-endian
  // from byte 29. With a valid checksum, libpng reads the forged size and the file is refused on
  // the pixel limit rather than as corrupt.
  const std::uint32_t crc = crc32(huge_png.data() + 12, 17);
  for (int k = 0; k < 4; ++k) huge_png[29 + k] = std::uint8_t(crc >> (24 - 8 * k));

  const Dib small{1, 1, 32, {}, {0xFF000000}, {}};
  // Bytes 4 and 8 of the bitmap header hold width and height, little-endian, and both become
  // 100000. The expected error reads 50000 for the height because an ICO bitmap's height also
  // counts its mask rows.
  Bytes wide = test::dib_bytes(small);  // header says 100000 x 50000
  wide[4] = 0xA0, wide[5] = 0x86, wide[6] = 0x01;
  wide[8] = 0xA0, wide[9] = 0x86, wide[10] = 0x01;
  Bytes deep = test::dib_bytes(small);
  // Byte 14 is the bits-per-pixel field; byte 16 below is the compression method.
  deep[14] = 16;
  Bytes packed = test::dib_bytes(small);
  packed[16] = 1;
  // The palette has one colour, but the second pixel uses index 5.
  const Dib stray{2, 1, 8, {{1, 2, 3}}, {0, 5}, {false, false}};
  Bytes no_mask = test::dib_bytes(Dib{2, 1, 24, {}, {1, 2}, {false, false}});
  // Two 24-bit pixels leave a mask row of one padded 4-byte word, so cutting 4 bytes drops exactly
  // the mask.
  no_mask.resize(no_mask.size() - 4);
  Bytes far = test::ico_file({{1, 1, 32, png}});
  // Byte 21 is the high byte of the first entry's offset: 6 header bytes, then bytes 12 to 15 of
  // the entry.
  far[21] = 0x7F;  // the entry's offset lies past the file

  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  // The hand-written ICO cases follow the 6-byte header of two reserved bytes, type 1 and an entry
  // count. Four bytes are too short, a count of zero is empty, and a count of 2 followed by only
  // three entry bytes runs out.
  const Case cases[] = {
      {"empty", {}, "not a PNG or ICO image"},
      {"text", {'G', 'I', 'F', '8', '9', 'a'}, "not a PNG or ICO image"},
      {"png header only", Bytes(png.begin(), png.begin() + 8), "not a readable PNG: "},
      {"png without its end", Bytes(png.begin(), png.end() - 20), "not a readable PNG: "},
      {"huge png", huge_png, "image of 100000x100000 pixels is larger than the 16777216 pixels allowed"},
      {"ico header only", {0, 0, 1, 0}, "ICO: truncated directory"},
      {"ico of nothing", {0, 0, 1, 0, 0, 0}, "ICO: no images in the directory"},
      {"ico short of its directory", {0, 0, 1, 0, 2, 0, 16, 16, 0}, "ICO: truncated directory"},
      {"ico entry past the end", far, "ICO: truncated image"},
      {"ico of a broken png", test::ico_file({{3, 2, 32, Bytes(png.begin(), png.begin() + 40)}}),
       "ICO: not a readable PNG entry: "},
      {"huge bitmap", test::ico_file({{0, 0, 32, wide}}),
       "image of 100000x50000 pixels is larger than the 16777216 pixels allowed"},
      {"16-bit bitmap", test::ico_file({{1, 1, 16, deep}}), "ICO: bitmap of 16 bits per pixel"},
      {"compressed bitmap", test::ico_file({{1, 1, 32, packed}}), "ICO: compressed bitmap (method 1)"},
      {"colour beyond the palette", test::ico_file({{2, 1, 8, test::dib_bytes(stray)}}),
       "ICO: colour 5 is not in the palette of 1"},
      {"24-bit bitmap without its mask", test::ico_file({{2, 1, 24, no_mask}}), "ICO: truncated bitmap"},
  };
  // StartsWith, because the PNG reasons continue with libpng's own message after the colon.
  for (const auto& c : cases) EXPECT_THAT(error_of(c.file), StartsWith(c.error)) << c.what;
}

// Every prefix and many random corruptions of each kind of file: each one decodes to a whole
// image or is refused, and nothing is read out of bounds (the suite runs under AddressSanitizer).
TEST(ImageCodec, TruncatedAndCorruptedFilesNeverReadOutOfBounds) {
  const Bytes png = test::png_file(test::sample_image());
  const Dib indexed{5, 3, 4, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {0, 1, 2, 1, 0, 2, 2, 1, 0, 0, 1, 2, 0, 1, 2},
                    std::vector<bool>(15, false)};
  const Bytes files[] = {
      png,
      test::ico_file({{3, 2, 32, png}}),
      test::ico_file({{5, 3, 4, test::dib_bytes(indexed)}}),
      test::ico_file({{2, 2, 32, test::dib_bytes(Dib{2, 2, 32, {}, {1, 2, 3, 4}, {true, false, true, false}})}}),
  };
  // A fixed seed corrupts the same bytes on every run, so a failure repeats.
  std::mt19937 random(20240611);
  std::size_t decoded = 0, refused = 0;
  auto attempt = [&](const Bytes& file) {
    try {
      const Image image = decode_image(file);
      // ASSERT inside the lambda returns only from the lambda; a decoded image must hold exactly
      // width * height * 4 bytes.
      ASSERT_EQ(image.rgba.size(), std::size_t(image.width) * image.height * 4);
      ++decoded;
    } catch (const core::Error&) {
      ++refused;
    }
  };
  for (const auto& file : files) {
    // Every prefix, from 0 bytes up to one byte short of the whole file.
    for (std::size_t n = 0; n < file.size(); ++n) attempt(Bytes(file.begin(), file.begin() + n));
    for (int round = 0; round < 3000; ++round) {
      Bytes bent = file;
      const int flips = 1 + int(random() % 4);
      // One to four bytes per round are overwritten with random values, and the same byte may be
      // hit twice.
      for (int k = 0; k < flips; ++k) bent[random() % bent.size()] = std::uint8_t(random());
      attempt(bent);
    }
  }
  // Both outcomes occurred: the corruptions reached the decoders rather than the first check.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace mirvak::shell
