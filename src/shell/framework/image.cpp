// The image commands: images made from pixels or decoded from a file, kept as resources of the
// calling page.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "shell/framework/table.hpp"
#include "shell/image_codec.hpp"
#include "shell/readable_folders.hpp"
#include "shell/resources.hpp"

namespace mirvak::shell::detail {
namespace {

namespace fs = std::filesystem;
using core::Error;
using oj = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// No image file we decode is anywhere near this; a bigger one is not read at all.
constexpr std::uint64_t kMaxImageFileBytes = 64ull << 20;

// The image becomes a resource owned by the calling web view's label. The answer is its new
// resource id, which image.rgba and image.size later take as rid.
oj add_image(AppCore& app, CallArguments& args, Image image) {
  return oj(app.resources().add(args.call().window_label, std::make_shared<ImageResource>(std::move(image))));
}

// The file's bytes: `bytes` (numbers 0..255), or the whole payload when the page sent raw bytes.
Bytes file_bytes(CallArguments& args) {
  // A bytes payload is the file itself. No key is read, since member would throw the bytes-payload
  // error on it.
  if (args.call().payload.is_bytes()) return args.call().payload.bytes();
  return args.required<Bytes>("bytes");
}

// The canonical path when it lies inside a readable folder.
fs::path allowed_path(AppCore& app, const std::string& path) {
  // The roots are passed as a callable, so the ReadableFolders state is consulted only when it is
  // invoked. Missing state, or state without a roots function, gives an empty list.
  const auto roots = [&app]() -> std::vector<fs::path> {
    if (auto folders = app.state<ReadableFolders>(); folders && folders->roots) return folders->roots();
    return {};
  };
  return core::resolve_within(path, roots, "image.from_path");
}

Bytes read_image_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the final component, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    throw Error::from_errno("path not readable", err);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  // fstat on the open descriptor checks the very file that will be read, whatever the path names
  // afterwards.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw Error::from_errno("path not readable", err);
  }
  if (!S_ISREG(st.st_mode)) throw Error("path not readable: " + path.string() + " is not a file");
  // The limit is 64 << 20 bytes (64 MiB). It is checked before the buffer is allocated, so an
  // oversized file costs no memory.
  if (std::uint64_t(st.st_size) > kMaxImageFileBytes)
    throw Error(fmt::format("image file of {} bytes is larger than the {} bytes allowed", st.st_size,
                            kMaxImageFileBytes));
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw Error::from_errno("path not readable", err);
    }
    if (n == 0) break;  // shrank meanwhile: decode what there is
    got += static_cast<std::size_t>(n);
  }
  // The buffer is trimmed when the file shrank after fstat. A file that grew is read only up to
  // its fstat size.
  out.resize(got);
  return out;
}

}  // namespace

void add_image_commands(FrameworkTable& m) {
  m["image.new"] = [](AppCore& app, CallArguments& args) {
    Image image;
    image.rgba = args.required<Bytes>("rgba");
    image.width = args.required<std::uint32_t>("width");
    image.height = args.required<std::uint32_t>("height");
    check_image_pixels(image.width, image.height);
    // The product is taken in 64 bits, so two large 32-bit sizes cannot wrap. For example, width 2
    // and height 3 need 2 * 3 * 4 = 24 rgba bytes, and 23 or 25 bytes are refused.
    const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
    if (image.rgba.size() != pixels * 4)
      throw Error(fmt::format("image.new: rgba must have width * height * 4 = {} bytes, not {}", pixels * 4,
                              image.rgba.size()));
    return add_image(app, args, std::move(image));
  };
  m["image.from_bytes"] = [](AppCore& app, CallArguments& args) {
    return add_image(app, args, decode_image(file_bytes(args)));
  };
  m["image.from_path"] = [](AppCore& app, CallArguments& args) {
    const fs::path path = allowed_path(app, args.required<std::string>("path"));
    return add_image(app, args, decode_image(read_image_file(path)));
  };
  m["image.rgba"] = [](AppCore& app, CallArguments& args) {
    // The stored RGBA bytes are answered as a JSON array with one number per byte.
    return oj(app.resources().get<ImageResource>(args.required<ResourceId>("rid"))->image.rgba);
  };
  m["image.size"] = [](AppCore& app, CallArguments& args) {
    const auto image = app.resources().get<ImageResource>(args.required<ResourceId>("rid"));
    return size_json(PhysicalSize{image->image.width, image->image.height});
  };
}

}  // namespace mirvak::shell::detail
