#include "shell/gtk/widgets.hpp"

#include "core/text.hpp"

namespace mirvak::shell::gtk {

std::string valid_utf8(const std::string& s) {
  std::string out = core::lossy_utf8(s);
  // GTK takes C strings: a NUL would cut the text short, so it is replaced as well.
  for (std::size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at))
    out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

}  // namespace mirvak::shell::gtk
