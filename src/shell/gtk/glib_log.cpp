#include "shell/gtk/glib_log.hpp"

#include <glib.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "core/log.hpp"

namespace mirvak::shell::gtk {

namespace log = core::log;

namespace {

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & G_LOG_LEVEL_DEBUG) return log::Level::Debug;
  return log::Level::Info;  // message, info and levels of a library's own
}

std::string_view field_text(const GLogField& f) {
  if (!f.value) return {};
  const char* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(f.length));
}

GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  const log::Level level = level_of(flags);
  const bool fatal = (flags & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0;
  if (log::level_passes(level)) {
    std::string_view domain, message;
    for (gsize i = 0; i < n_fields; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
        domain = field_text(fields[i]);
      else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
        message = field_text(fields[i]);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    try {
      log::dispatch(level, glib_log_target(domain), message);
    } catch (...) {
      // Nothing may cross back into GLib; the record is lost.
    }
  }
  // GLib aborts right after a fatal message: the record must be in the file first.
  if (fatal)
    if (auto* l = log::logger()) l->flush();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_log_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string out;
  out.reserve(domain.size() + 4);
  for (char c : domain) {
    if (c == '-')
      out += "::";
    else
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void route_glib_log() {
  // GLib takes one writer per process and aborts on a second.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_to_facade, nullptr, nullptr); });
}

}  // namespace mirvak::shell::gtk
