#include "shell/gtk/widgets.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/text.hpp"

namespace mirvak::shell::gtk {

std::string valid_utf8(const std::string& s) {
  std::string out = core::lossy_utf8(s);
  // GTK takes C strings: a NUL would cut the text short, so it is replaced as well.
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace mirvak::shell::gtk
