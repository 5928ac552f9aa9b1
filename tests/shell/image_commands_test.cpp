/*
 * Drives the image commands through a headless app built with the default configuration, and
 * checks replies as exact ok/text pairs. The fixture creates an allowed folder and an outside
 * folder under a private home. Unless told not to, it registers a ReadableFolders whose only root
 * is the canonical allowed folder, and image.from_path must resolve paths and refuse anything
 * outside that root. Images made by image.new, image.from_bytes or image.from_path are resources
 * read back by rid through image.size and image.rgba. Each image belongs to the window label that
 * made it and is freed when that window is destroyed or the rid is closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/app_config.hpp"
#include "shell/headless/headless.hpp"
#include "shell/readable_folders.hpp"
#include "support/home_environment.hpp"
#include "support/image_files.hpp"

namespace mirvak::shell {
namespace {

namespace fs = std::filesystem;
using headless::HeadlessApp;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The built-in configuration and grant; files are readable inside `allowed` only.
struct ImageCommands : ::testing::Test {
  test::PrivateHome home;
  fs::path allowed = home.root() / "allowed", outside = home.root() / "outside";
  std::shared_ptr<HeadlessApp> app;

  // The flag is for ImageCommandsWithoutFolders; TEST_F fixtures use the default, so the allowed
  // folder is granted.
  explicit ImageCommands(bool readable_folders = true) {
    fs::create_directories(allowed);
    fs::create_directories(outside);
    Builder b;
    // The root is canonicalised once, so the canonical paths in the expected errors below match
    // what the check compares.
    if (readable_folders)
      b.manage(std::make_shared<ReadableFolders>(
          ReadableFolders{[root = fs::canonical(allowed)] { return std::vector<fs::path>{root}; }}));
    app = headless::build(b, config::make_app_config());
  }
  Reply call(const std::string& name, const json& args, const std::string& label = "main") {
    return app->invoke(name, args, label);
  }
  // The rid of a new image, failing the test when none was made.
  ResourceId made(const Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.text;
    // A failed reply yields 0 after recording the failure, so later calls on that rid fail with
    // their own messages.
    return reply.ok ? json::parse(reply.text).get<ResourceId>() : 0;
  }
  void expect_image(ResourceId rid, const Image& image) {
    // Whole reply texts are compared, so the field order (width, then height) is part of what is
    // checked.
    EXPECT_EQ(call("image.size", {{"rid", rid}}),
              (Reply{true, R"({"width":)" + std::to_string(image.width) + R"(,"height":)" +
                               std::to_string(image.height) + "}"}));
    EXPECT_EQ(call("image.rgba", {{"rid", rid}}), (Reply{true, json(image.rgba).dump()}));
  }
  static void write(const fs::path& path, const test::Bytes& bytes) {
    // Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of the
    // statement, before any command reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

TEST_F(ImageCommands, PngAndIcoFilesRoundTripFromBytesToPixels) {
  const Image sample = test::sample_image();
  const test::Bytes png = test::png_file(sample);
  const test::Dib bitmap{2, 1, 24, {}, {0x00A0B0C0, 0x00010203}, {false, true}};
  const Image bitmap_pixels{2, 1, {0xA0, 0xB0, 0xC0, 255, 1, 2, 3, 0}};
  struct Case {
    const char* what;
    test::Bytes file;
    Image image;
  };
  const Case cases[] = {
      {"png", png, sample},
      {"ico of a png", test::ico_file({{3, 2, 32, png}}), sample},
      {"ico of a bitmap", test::ico_file({{2, 1, 24, test::dib_bytes(bitmap)}}), bitmap_pixels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file as a JSON array of byte numbers.
    expect_image(made(call("image.from_bytes", {{"bytes", c.file}})), c.image);
    // The file as a raw payload, as a page sends an ArrayBuffer.
    expect_image(made(app->invoke_payload("image.from_bytes", Payload::from_bytes(c.file))), c.image);
  }
}

TEST_F(ImageCommands, NewChecksThatThePixelsFillTheSize) {
  const Image sample = test::sample_image();
  const ResourceId rid = made(call("image.new", {{"rgba", sample.rgba}, {"width", 3}, {"height", 2}}));
  expect_image(rid, sample);
  // A 0 x 0 image with no bytes is accepted, and its rid is larger than the first one.
  EXPECT_EQ(made(call("image.new", {{"rgba", json::array()}, {"width", 0}, {"height", 0}})) > rid, true);

  struct Case {
    json args;
    const char* error;
  };
  // Only the byte count is checked against width * height * 4: 3 x 3 needs 36 bytes but the sample
  // has 24, while 2 x 3 has the sample's area and passes. 65536 x 65536 is 2^32, which would wrap
  // to 0 in 32-bit arithmetic and match an empty array; the expected reply is the pixel-limit
  // refusal instead.
  const Case cases[] = {
      {{{"rgba", sample.rgba}, {"width", 2}, {"height", 3 }}, nullptr},  // same area: accepted
      {{{"rgba", sample.rgba}, {"width", 3}, {"height", 3}},
       "image.new: rgba must have width * height * 4 = 36 bytes, not 24"},
      {{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "image.new: rgba must have width * height * 4 = 4 bytes, not 3"},
      {{{"rgba", json::array()}, {"width", 65536}, {"height", 65536}},
       "image of 65536x65536 pixels is larger than the 16777216 pixels allowed"},
      {{{"rgba", {256}}, {"width", 1}, {"height", 1}}, "invalid args `rgba` for command `image.new`: expected u8"},
      {{{"rgba", {1, 2, 3, 4}}, {"width", -1}, {"height", 1}}, "invalid args `width` for command `image.new`: expected u32"},
      {{{"rgba", {1, 2, 3, 4}}, {"width", 1}}, "command image.new missing required key height"},
  };
  for (const auto& c : cases) {
    const Reply reply = call("image.new", c.args);
    if (c.error)
      EXPECT_EQ(reply, (Reply{false, c.error})) << c.args;
    else
      EXPECT_TRUE(reply.ok) << reply.text;
  }
}

TEST_F(ImageCommands, ABrokenFileIsRefusedAndMakesNoImage) {
  const test::Bytes png = test::png_file(test::sample_image());
  EXPECT_EQ(call("image.from_bytes", {{"bytes", {'B', 'M'}}}), (Reply{false, "not a PNG or ICO image"}));
  EXPECT_THAT(call("image.from_bytes", {{"bytes", test::Bytes(png.begin(), png.end() - 20)}}).text,
              StartsWith("not a readable PNG: "));
  EXPECT_EQ(call("image.from_bytes", {{"bytes", {0, 0, 1, 0, 1}}}), (Reply{false, "ICO: truncated directory"}));
  // A string where a byte array belongs is refused by argument parsing, before any decoding.
  EXPECT_EQ(call("image.from_bytes", {{"bytes", "iVBORw0K"}}),
            (Reply{false, "invalid args `bytes` for command `image.from_bytes`: expected a sequence"}));
  EXPECT_EQ(call("image.from_bytes", json::object()), (Reply{false, "command image.from_bytes missing required key bytes"}));
  // The next image takes the id after the last one made: none went to a refused file.
  const ResourceId first = made(call("image.new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}));
  // A refused file between two images must not use up an id.
  call("image.from_bytes", {{"bytes", {1, 2, 3}}});
  EXPECT_EQ(made(call("image.from_bytes", {{"bytes", png}})), first + 1);
}

TEST_F(ImageCommands, FromPathReadsOnlyInsideTheReadableFolders) {
  const Image sample = test::sample_image();
  const test::Bytes png = test::png_file(sample);
  write(allowed / "logo.png", png);
  write(outside / "logo.png", png);
  // A link inside the allowed folder whose target lies outside it; it is judged by its target.
  fs::create_symlink(outside / "logo.png", allowed / "link.png");
  fs::create_directories(allowed / "sub");
  write(allowed / "sub" / "icon.ico", test::ico_file({{3, 2, 32, png}}));
  // Sparse: the size alone is refused, before any byte is read.
  write(allowed / "huge.png", png);
  // 67108865 bytes, one over the 67108864 limit named in the expected error.
  fs::resize_file(allowed / "huge.png", (64u << 20) + 1);
  // The expected errors name canonical paths, so the link and the .. path both report
  // outside/logo.png.
  const fs::path root = fs::canonical(allowed), out = fs::canonical(outside);

  expect_image(made(call("image.from_path", {{"path", (allowed / "logo.png").string()}})), sample);
  // A .. that stays inside the allowed root resolves to a file there and is accepted.
  expect_image(made(call("image.from_path", {{"path", (allowed / "sub/../sub/icon.ico").string()}})), sample);

  struct Case {
    fs::path path;
    std::string error;
  };
  // allowed2 shares the root's text as a prefix but does not exist, so it fails as unreadable. A
  // directory is refused as not a file, and the oversized file fails on its size alone.
  const Case cases[] = {
      {outside / "logo.png", "image.from_path rejected — " + (out / "logo.png").string() + " is outside the allowed roots"},
      {allowed / "link.png", "image.from_path rejected — " + (out / "logo.png").string() + " is outside the allowed roots"},
      {allowed / ".." / "outside" / "logo.png",
       "image.from_path rejected — " + (out / "logo.png").string() + " is outside the allowed roots"},
      {root.string() + "2/logo.png", "path not readable: No such file or directory"},
      {allowed / "missing.png", "path not readable: No such file or directory"},
      {allowed / "sub", "path not readable: " + (root / "sub").string() + " is not a file"},
      {allowed / "huge.png", "image file of 67108865 bytes is larger than the 67108864 bytes allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("image.from_path", {{"path", c.path.string()}}), (Reply{false, c.error})) << c.path;
}

struct ImageCommandsWithoutFolders : ImageCommands {
  // Built without ReadableFolders, so even the allowed folder lies outside every root.
  ImageCommandsWithoutFolders() : ImageCommands(false) {}
};

TEST_F(ImageCommandsWithoutFolders, FromPathRefusesEveryPath) {
  write(allowed / "logo.png", test::png_file(test::sample_image()));
  EXPECT_EQ(call("image.from_path", {{"path", (allowed / "logo.png").string()}}),
            (Reply{false, "image.from_path rejected — " + fs::canonical(allowed / "logo.png").string() +
                              " is outside the allowed roots"}));
}

TEST_F(ImageCommands, AnImageBelongsToThePageThatMadeItUntilClosed) {
  const test::Bytes png = test::png_file(test::sample_image());
  const ResourceId mine = made(call("image.from_bytes", {{"bytes", png}}));
  WindowOptions display;
  display.label = "customer-display";
  // A URL of the front end, so the new window's page may call the image commands.
  display.url = app->config().windows.at(0).url;  // a page of the front end
  app->create_window(display);
  const ResourceId theirs = made(call("image.from_bytes", {{"bytes", png}}, "customer-display"));
  // Any page may use an id it was handed.
  EXPECT_TRUE(call("image.size", {{"rid", theirs}}).ok);

  app->window("customer-display")->destroy();
  // Pumping lets the window's removal run, after which its image is gone while main's image stays.
  app->pump();
  const std::string gone = "resource " + std::to_string(theirs) + " not found";
  EXPECT_EQ(call("image.rgba", {{"rid", theirs}}), (Reply{false, gone}));
  EXPECT_TRUE(call("image.rgba", {{"rid", mine}}).ok);

  // Closing answers null, and both commands then report the rid as not found.
  EXPECT_EQ(call("resources.close", {{"rid", mine}}), (Reply{true, "null"}));
  const std::string closed = "resource " + std::to_string(mine) + " not found";
  EXPECT_EQ(call("image.rgba", {{"rid", mine}}), (Reply{false, closed}));
  EXPECT_EQ(call("image.size", {{"rid", mine}}), (Reply{false, closed}));
  // A string rid is refused as not a u32, even when it holds digits.
  EXPECT_EQ(call("image.size", {{"rid", "1"}}), (Reply{false, "invalid args `rid` for command `image.size`: expected u32"}));
}

}  // namespace
}  // namespace mirvak::shell
