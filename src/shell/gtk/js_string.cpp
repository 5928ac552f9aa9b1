#include "shell/gtk/js_string.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace mirvak::shell::gtk {

namespace {

bool needs_code_point_escape(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    case G_UNICODE_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // GLib reports a NUL byte as invalid input: it is a character of its own here.
    const gunichar c = *p == '\0' ? 0 : g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Not UTF-8: the byte can only be shown by its value.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(*p));
      ++p;
      continue;
    }
    const char* next = c == 0 ? p + 1 : g_utf8_next_char(p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0:
        // "\0" before a digit would read as a legacy octal escape.
        if (next < end && *next >= '0' && *next <= '9')
          out += "\\u{0}";
        else
          out += "\\0";
        break;
      default:
        if (needs_code_point_escape(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(p, next);
    }
    p = next;
  }
  out += '"';
  return out;
}

std::string navigation_script(std::string_view url) {
  return fmt::format("window.location.replace({})", js_string_literal(url));
}

}  // namespace mirvak::shell::gtk
