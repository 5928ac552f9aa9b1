// Build-time tool: turns config/app.json, the capability files and the icons into one C++ source
// that builds the application configuration in memory. The program reads nothing of it at run
// time, so every check happens here and a bad value fails the build.
//
//   mirvak_config_gen --app app.json --capability capabilities.json [--capability ...]
//                     [--set NAME=VALUE ...] --out generated.cpp [--depfile generated.d]
//
// "${NAME}" in any JSON string is replaced by the --set value of NAME (an unknown name is an
// error). Image paths are relative to the folder of app.json.

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is compiled into this tool
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "shell/image_codec.hpp"

namespace fs = std::filesystem;
using mirvak::core::Error;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------- inputs

struct Inputs {
  std::map<std::string, std::string> settings;
  std::vector<fs::path> read;  // every file read, for the depfile
};

std::string read_file(const fs::path& path, Inputs& in) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error::with_cause(path.string(), "cannot open file");
  std::ostringstream s;
  s << f.rdbuf();
  in.read.push_back(fs::absolute(path));
  return s.str();
}

// The JSON reader keeps the last of repeated members silently; a repeated key in a
// configuration file is a mistake, so it is refused.
json parse_json(const fs::path& path, Inputs& in) {
  const std::string text = read_file(path, in);
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (ev == json::parse_event_t::key) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second)
        throw Error::with_cause(path.string(), "repeated member \"" + k + "\"");
    }
    return true;
  };
  try {
    return json::parse(text, cb);
  } catch (const json::exception& e) {
    throw Error::with_cause(path.string(), e.what());
  }
}

std::string substitute(const std::string& text, const std::string& where, const Inputs& in) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") == 0) {
      const auto end = text.find('}', i + 2);
      if (end == std::string::npos) throw Error(where + ": unterminated \"${\"");
      const std::string name = text.substr(i + 2, end - i - 2);
      const auto it = in.settings.find(name);
      if (it == in.settings.end()) throw Error(where + ": unknown setting \"" + name + "\"");
      out += it->second;
      i = end + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Reads the members of one JSON object by name and refuses members nobody asked for, so a
// misspelt key fails instead of leaving a default in place.
class Fields {
 public:
  Fields(const json& obj, std::string where, const Inputs& in)
      : obj_(obj), where_(std::move(where)), in_(in) {
    if (!obj_.is_object()) throw Error(where_ + ": expected an object");
  }

  bool has(const std::string& key) const { return obj_.contains(key); }
  std::string path(const std::string& key) const { return where_ + "." + key; }

  const json& raw(const std::string& key) {
    if (!obj_.contains(key)) throw Error(path(key) + ": missing");
    used_.insert(key);
    return obj_.at(key);
  }
  std::string text(const std::string& key) {
    const json& v = raw(key);
    if (!v.is_string()) throw Error(path(key) + ": expected a string");
    return substitute(v.get<std::string>(), path(key), in_);
  }
  std::optional<std::string> optional_text(const std::string& key) {
    if (!has(key)) return std::nullopt;
    return text(key);
  }
  bool boolean(const std::string& key, bool fallback) {
    if (!has(key)) return fallback;
    const json& v = raw(key);
    if (!v.is_boolean()) throw Error(path(key) + ": expected true or false");
    return v.get<bool>();
  }
  std::optional<double> number(const std::string& key) {
    if (!has(key)) return std::nullopt;
    const json& v = raw(key);
    if (!v.is_number()) throw Error(path(key) + ": expected a number");
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) throw Error(path(key) + ": expected a positive number");
    return d;
  }
  std::vector<std::string> texts(const std::string& key) {
    const json& v = raw(key);
    if (!v.is_array()) throw Error(path(key) + ": expected an array");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string where = path(key) + "[" + std::to_string(i) + "]";
      if (!v[i].is_string()) throw Error(where + ": expected a string");
      out.push_back(substitute(v[i].get<std::string>(), where, in_));
    }
    return out;
  }
  // The same texts, each at most once.
  std::set<std::string> unique_texts(const std::string& key) {
    std::set<std::string> out;
    for (auto& t : texts(key))
      if (!out.insert(t).second) throw Error(path(key) + ": \"" + t + "\" is listed twice");
    return out;
  }

  void finish() const {
    for (const auto& [k, _] : obj_.items())
      if (!used_.count(k)) throw Error(path(k) + ": unknown member");
  }

 private:
  const json& obj_;
  std::string where_;
  const Inputs& in_;
  std::set<std::string> used_;
};

// ---------------------------------------------------------------- checks

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Semantic version: MAJOR.MINOR.PATCH, then optional -pre.release and +build.
void check_version(const std::string& v, const std::string& where) {
  auto fail = [&] { return Error(where + ": not a semantic version: \"" + v + "\""); };
  std::string_view rest = v;
  std::string_view build, pre;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    for (auto id : split(build, '.'))
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) throw fail();
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    for (auto id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) throw fail();
      if (is_digits(id) && id.size() > 1 && id[0] == '0') throw fail();
    }
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) throw fail();
  for (auto n : core)
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0') || n.size() > 9) throw fail();
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// An absolute http or https URL with a host and no user info; returns its origin.
Origin check_url(const std::string& text, const std::string& where, bool https_only) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) throw Error::with_cause(where + ": not an absolute URL: \"" + text + "\"", r.error().message());
  const boost::urls::url_view u = *r;
  const std::string scheme = u.scheme();
  if (scheme != "https" && (https_only || scheme != "http"))
    throw Error(where + ": scheme must be " + (https_only ? "https" : "http or https") + ": \"" + text + "\"");
  if (!u.has_authority() || u.encoded_host().empty())
    throw Error(where + ": URL has no host: \"" + text + "\"");
  if (u.has_userinfo()) throw Error(where + ": URL must not carry user info: \"" + text + "\"");
  if (u.has_port() && (u.port().empty() || u.port_number() == 0))
    throw Error(where + ": bad port in \"" + text + "\"");
  std::string host(u.encoded_host());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string port = u.has_port() ? std::string(u.port()) : std::string(scheme == "https" ? "443" : "80");
  return {scheme, host, port};
}

// The update endpoint: its three placeholders are filled by the updater; anything else in
// double braces would reach the server as it stands.
void check_endpoint(const std::string& text, const std::string& where) {
  std::string probe = text;
  for (const char* ph : {"{{target}}", "{{arch}}", "{{current_version}}"})
    for (auto p = probe.find(ph); p != std::string::npos; p = probe.find(ph))
      probe.replace(p, std::char_traits<char>::length(ph), "x");
  if (probe.find('{') != std::string::npos || probe.find('}') != std::string::npos)
    throw Error(where + ": unknown placeholder in \"" + text + "\"");
  check_url(probe, where, true);
}

// Base64 of a minisign public key file: a comment line, then the base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key.
void check_pubkey(const std::string& text, const std::string& where) {
  const auto file = mirvak::core::base64_decode(text);
  if (!file) throw Error(where + ": not standard base64");
  const std::string& decoded = *file;
  const auto nl = decoded.find('\n');
  if (decoded.rfind("untrusted comment:", 0) != 0 || nl == std::string::npos)
    throw Error(where + ": not a minisign public key file (no \"untrusted comment:\" line)");
  std::string key = decoded.substr(nl + 1);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  const auto raw = mirvak::core::base64_decode(key);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    throw Error(where + ": not a minisign Ed25519 public key");
}

void check_identifier(const std::string& id, const std::string& where) {
  const auto labels = split(id, '.');
  bool ok = labels.size() >= 2;
  for (auto l : labels)
    ok = ok && !l.empty() && std::all_of(l.begin(), l.end(), is_ident_char) && l.front() != '-' &&
         l.back() != '-';
  if (!ok) throw Error(where + ": not a reverse-domain identifier: \"" + id + "\"");
}

void check_name(const std::string& s, const std::string& where, std::string_view extra) {
  const bool ok = !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
  });
  if (!ok) throw Error(where + ": bad name \"" + s + "\"");
}

struct Rgba {
  std::uint8_t r, g, b, a;
};

Rgba parse_colour(const std::string& s, const std::string& where) {
  const bool shape = (s.size() == 7 || s.size() == 9) && s[0] == '#' &&
                     std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!shape) throw Error(where + ": expected \"#RRGGBB\" or \"#RRGGBBAA\", got \"" + s + "\"");
  auto byte = [&](std::size_t at) { return std::uint8_t(std::stoul(s.substr(at, 2), nullptr, 16)); };
  return {byte(1), byte(3), byte(5), s.size() == 9 ? byte(7) : std::uint8_t(255)};
}

// ---------------------------------------------------------------- images

using mirvak::shell::Image;

Image read_png(const fs::path& path, Inputs& in) {
  const std::string bytes = read_file(path, in);
  try {
    return mirvak::shell::decode_png(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  } catch (const Error& e) {
    throw Error(path.string() + ": " + e.chain_text());
  }
}

Image read_png_sized(const fs::path& path, std::uint32_t size, const std::string& where, Inputs& in) {
  Image img = read_png(path, in);
  if (img.width != size || img.height != size)
    throw Error(where + ": " + path.string() + " is " + std::to_string(img.width) + "x" +
                std::to_string(img.height) + ", expected " + std::to_string(size) + "x" + std::to_string(size));
  return img;
}

// ---------------------------------------------------------------- the model

struct Window {
  std::string label, title, url;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center, maximized, resizable, fullscreen, decorations, visible, focus, zoom_hotkeys;
  std::optional<Rgba> background;
};

struct Capability {
  std::string identifier;
  std::set<std::string> windows, commands;
};

struct Model {
  std::string product_name, version, identifier, package_name, description, frontend_url, dev_url;
  Image window_icon;
  std::vector<Window> windows;
  std::optional<std::string> tray_id, tray_tooltip;
  std::optional<Image> tray_image;
  bool tray_menu_on_left_click = true;
  std::vector<std::string> endpoints;
  std::string pubkey, install_mode;
  std::vector<Capability> capabilities;
};

Window read_window(const json& j, const std::string& where, const Origin& frontend, Inputs& in) {
  Fields f(j, where, in);
  Window w;
  w.label = f.text("label");
  check_name(w.label, f.path("label"), "-_");
  w.title = f.text("title");
  w.url = f.text("url");
  if (check_url(w.url, f.path("url"), false) != frontend)
    throw Error(f.path("url") + ": \"" + w.url + "\" is not of the front-end URL's origin");
  w.width = f.number("width").value_or(w.width);
  w.height = f.number("height").value_or(w.height);
  w.min_width = f.number("min_width");
  w.min_height = f.number("min_height");
  if ((w.min_width && *w.min_width > w.width) || (w.min_height && *w.min_height > w.height))
    throw Error(where + ": minimum size is larger than the size");
  w.center = f.boolean("center", false);
  w.maximized = f.boolean("maximized", false);
  w.resizable = f.boolean("resizable", true);
  w.fullscreen = f.boolean("fullscreen", false);
  w.decorations = f.boolean("decorations", true);
  w.visible = f.boolean("visible", true);
  w.focus = f.boolean("focus", true);
  w.zoom_hotkeys = f.boolean("zoom_hotkeys", false);
  if (auto bg = f.optional_text("background")) w.background = parse_colour(*bg, f.path("background"));
  f.finish();
  return w;
}

Capability read_capability(const fs::path& path, Inputs& in) {
  const json doc = parse_json(path, in);
  Fields f(doc, path.filename().string(), in);
  Capability c;
  c.identifier = f.text("identifier");
  check_name(c.identifier, f.path("identifier"), "-_:");
  c.windows = f.unique_texts("windows");
  if (c.windows.empty()) throw Error(f.path("windows") + ": no window");
  for (const auto& w : c.windows) check_name(w, f.path("windows"), "-_");
  c.commands = f.unique_texts("commands");
  for (const auto& cmd : c.commands) {
    const auto dot = cmd.find('.');
    if (dot == std::string::npos || cmd.find('.', dot + 1) != std::string::npos)
      throw Error(f.path("commands") + ": \"" + cmd + "\" is not \"plugin.command\"");
    check_name(cmd.substr(0, dot), f.path("commands"), "-_");
    check_name(cmd.substr(dot + 1), f.path("commands"), "_");
  }
  f.finish();
  return c;
}

Model read_model(const fs::path& app_path, const std::vector<fs::path>& capability_paths, Inputs& in) {
  const json doc = parse_json(app_path, in);
  const fs::path base = app_path.parent_path();
  Fields f(doc, app_path.filename().string(), in);
  Model m;
  m.product_name = f.text("product_name");
  if (m.product_name.empty()) throw Error(f.path("product_name") + ": empty");
  m.version = f.text("version");
  check_version(m.version, f.path("version"));
  m.identifier = f.text("identifier");
  check_identifier(m.identifier, f.path("identifier"));
  m.package_name = f.text("package_name");
  check_name(m.package_name, f.path("package_name"), "-");
  m.description = f.text("description");

  m.frontend_url = f.text("frontend_url");
  const Origin frontend = check_url(m.frontend_url, f.path("frontend_url"), true);
  {
    const boost::urls::url_view u = *boost::urls::parse_absolute_uri(m.frontend_url);
    if (u.encoded_path() != "/" || u.has_query() || u.has_fragment())
      throw Error(f.path("frontend_url") + ": must be a root address ending in \"/\": \"" + m.frontend_url + "\"");
  }
  m.dev_url = f.text("dev_url");
  check_url(m.dev_url, f.path("dev_url"), false);

  m.window_icon = read_png_sized(base / f.text("window_icon"), 16, f.path("window_icon"), in);
  // Packaging icons are not embedded, but a broken one should fail here rather than at packaging.
  for (const auto& icon : f.texts("bundle_icons")) {
    const Image img = read_png(base / icon, in);
    if (img.width != img.height) throw Error(f.path("bundle_icons") + ": " + icon + " is not square");
  }

  const json& windows = f.raw("windows");
  if (!windows.is_array() || windows.empty()) throw Error(f.path("windows") + ": expected a non-empty array");
  std::set<std::string> labels;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    m.windows.push_back(read_window(windows[i], f.path("windows") + "[" + std::to_string(i) + "]", frontend, in));
    if (!labels.insert(m.windows.back().label).second)
      throw Error(f.path("windows") + ": label \"" + m.windows.back().label + "\" is used twice");
  }

  if (f.has("tray")) {
    Fields t(f.raw("tray"), f.path("tray"), in);
    m.tray_id = t.optional_text("id").value_or("main");
    check_name(*m.tray_id, t.path("id"), "-_");
    m.tray_image = read_png_sized(base / t.text("image"), 32, t.path("image"), in);
    m.tray_tooltip = t.text("tooltip");
    m.tray_menu_on_left_click = t.boolean("menu_on_left_click", true);
    t.finish();
  }

  {
    Fields u(f.raw("updater"), f.path("updater"), in);
    m.endpoints = u.texts("endpoints");
    if (m.endpoints.empty()) throw Error(u.path("endpoints") + ": no endpoint");
    for (std::size_t i = 0; i < m.endpoints.size(); ++i)
      check_endpoint(m.endpoints[i], u.path("endpoints") + "[" + std::to_string(i) + "]");
    m.pubkey = u.text("pubkey");
    check_pubkey(m.pubkey, u.path("pubkey"));
    m.install_mode = u.text("windows_install_mode");
    if (m.install_mode != "passive" && m.install_mode != "basic-ui" && m.install_mode != "quiet")
      throw Error(u.path("windows_install_mode") + ": unknown mode \"" + m.install_mode + "\"");
    u.finish();
  }
  f.finish();

  std::set<std::string> ids;
  for (const auto& p : capability_paths) {
    m.capabilities.push_back(read_capability(p, in));
    if (!ids.insert(m.capabilities.back().identifier).second)
      throw Error(p.string() + ": capability \"" + m.capabilities.back().identifier + "\" is defined twice");
  }
  return m;
}

// ---------------------------------------------------------------- output

// A C++ string literal; everything outside printable ASCII as three-digit octal, so the
// literal means the same bytes whatever follows.
std::string lit(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      const char oct[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
      out += oct;
    }
  }
  return out + "\"";
}

std::string num(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

void emit_bytes(std::ostream& o, const char* name, const Image& img) {
  o << "constexpr std::uint8_t " << name << "[" << img.rgba.size() << "] = {";
  for (std::size_t i = 0; i < img.rgba.size(); ++i) {
    o << (i % 16 == 0 ? "\n    " : " ") << unsigned(img.rgba[i]) << ",";
  }
  o << "\n};\n\n";
}

std::string emit(const Model& m) {
  std::ostringstream o;
  o << "// Generated by mirvak_config_gen from config/. Do not edit.\n\n"
       "#include \"config/app_config.hpp\"\n\n#include <cstdint>\n#include <iterator>\n#include <utility>\n\n"
       "namespace mirvak::config {\n\nnamespace {\n\n";
  emit_bytes(o, "kWindowIcon", m.window_icon);
  if (m.tray_image) emit_bytes(o, "kTrayImage", *m.tray_image);
  o << "template <std::size_t N>\n"
       "shell::Image image(std::uint32_t width, std::uint32_t height, const std::uint8_t (&rgba)[N]) {\n"
       "  static_assert(N % 4 == 0);\n"
       "  return shell::Image{width, height, {std::begin(rgba), std::end(rgba)}};\n"
       "}\n\n}  // namespace\n\n";

  o << "shell::AppConfig make_app_config() {\n  shell::AppConfig c;\n";
  o << "  c.product_name = " << lit(m.product_name) << ";\n";
  o << "  c.version = " << lit(m.version) << ";\n";
  o << "  c.identifier = " << lit(m.identifier) << ";\n";
  o << "  c.package_name = " << lit(m.package_name) << ";\n";
  o << "  c.description = " << lit(m.description) << ";\n";
  o << "  c.frontend_url = " << lit(m.frontend_url) << ";\n";
  o << "  c.dev_url = " << lit(m.dev_url) << ";\n";
  for (const auto& w : m.windows) {
    o << "  {\n    shell::WindowConfig w;\n";
    o << "    w.label = " << lit(w.label) << ";\n";
    o << "    w.title = " << lit(w.title) << ";\n";
    o << "    w.url = " << lit(w.url) << ";\n";
    o << "    w.width = " << num(w.width) << ";\n";
    o << "    w.height = " << num(w.height) << ";\n";
    if (w.min_width) o << "    w.min_width = " << num(*w.min_width) << ";\n";
    if (w.min_height) o << "    w.min_height = " << num(*w.min_height) << ";\n";
    o << "    w.center = " << boolean(w.center) << ";\n";
    o << "    w.maximized = " << boolean(w.maximized) << ";\n";
    o << "    w.resizable = " << boolean(w.resizable) << ";\n";
    o << "    w.fullscreen = " << boolean(w.fullscreen) << ";\n";
    o << "    w.decorations = " << boolean(w.decorations) << ";\n";
    o << "    w.visible = " << boolean(w.visible) << ";\n";
    o << "    w.focus = " << boolean(w.focus) << ";\n";
    o << "    w.zoom_hotkeys = " << boolean(w.zoom_hotkeys) << ";\n";
    if (w.background)
      o << "    w.background = shell::Rgba{" << unsigned(w.background->r) << ", " << unsigned(w.background->g)
        << ", " << unsigned(w.background->b) << ", " << unsigned(w.background->a) << "};\n";
    o << "    c.windows.push_back(std::move(w));\n  }\n";
  }
  if (m.tray_image) {
    o << "  {\n    shell::TrayConfig t;\n";
    o << "    t.id = " << lit(*m.tray_id) << ";\n";
    o << "    t.image = image(" << m.tray_image->width << ", " << m.tray_image->height << ", kTrayImage);\n";
    o << "    t.tooltip = " << lit(*m.tray_tooltip) << ";\n";
    o << "    t.menu_on_left_click = " << boolean(m.tray_menu_on_left_click) << ";\n";
    o << "    c.tray = std::move(t);\n  }\n";
  }
  o << "  c.window_icon = image(" << m.window_icon.width << ", " << m.window_icon.height << ", kWindowIcon);\n";
  for (const auto& e : m.endpoints) o << "  c.updater.endpoints.push_back(" << lit(e) << ");\n";
  o << "  c.updater.pubkey = " << lit(m.pubkey) << ";\n";
  o << "  c.updater.windows_install_mode = " << lit(m.install_mode) << ";\n";
  for (const auto& cap : m.capabilities) {
    o << "  {\n    shell::Capability cap;\n";
    o << "    cap.identifier = " << lit(cap.identifier) << ";\n";
    o << "    cap.windows = {";
    for (const auto& w : cap.windows) o << "\n        " << lit(w) << ",";
    o << "\n    };\n    cap.commands = {";
    for (const auto& cmd : cap.commands) o << "\n        " << lit(cmd) << ",";
    o << "\n    };\n    c.capabilities.push_back(std::move(cap));\n  }\n";
  }
  o << "  return c;\n}\n\n}  // namespace mirvak::config\n";
  return o.str();
}

// Rewrites `path` only when its content changes, so an unchanged configuration rebuilds nothing.
void write_if_changed(const fs::path& path, const std::string& content) {
  {
    std::ifstream f(path, std::ios::binary);
    if (f) {
      std::ostringstream s;
      s << f.rdbuf();
      if (s.str() == content) return;
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    if (!f) throw Error::with_cause(tmp.string(), "cannot write file");
  }
  fs::rename(tmp, path);
}

std::string depfile_path(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int run(int argc, char** argv) {
  std::optional<fs::path> app, out, depfile;
  std::vector<fs::path> capabilities;
  Inputs in;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Error(a + ": missing value");
      return argv[++i];
    };
    if (a == "--app") {
      app = value();
    } else if (a == "--capability") {
      capabilities.emplace_back(value());
    } else if (a == "--out") {
      out = value();
    } else if (a == "--depfile") {
      depfile = value();
    } else if (a == "--set") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw Error("--set " + kv + ": expected NAME=VALUE");
      in.settings[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      throw Error("unknown argument \"" + a + "\"");
    }
  }
  if (!app || !out) throw Error("usage: mirvak_config_gen --app FILE [--capability FILE]... [--set NAME=VALUE]... --out FILE [--depfile FILE]");

  const Model model = read_model(*app, capabilities, in);
  write_if_changed(*out, emit(model));
  if (depfile) {
    std::string d = depfile_path(*out) + ":";
    for (const auto& p : in.read) d += " " + depfile_path(p);
    write_if_changed(*depfile, d + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "mirvak_config_gen: " << mirvak::core::error_text(e) << "\n";
    return 1;
  }
}
