#include "shell/framework_commands.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "core/build_settings.hpp"
#include "core/json_decode.hpp"
#include "core/log.hpp"
#include "shell/autostart.hpp"
#include "shell/call_arguments.hpp"
#include "shell/framework/table.hpp"
#include "shell/plugins/host.hpp"

namespace mirvak::core {

// A message box's kind by its name; only a string names one.
template <>
struct Decoder<shell::MessageKind> {
  static shell::MessageKind decode(const RawValue& value) {
    static const Variants<shell::MessageKind> kinds{
        {"info", shell::MessageKind::Info}, {"warning", shell::MessageKind::Warning}, {"error", shell::MessageKind::Error}};
    if (!value.is_string()) invalid_type(value, "a string");
    return kinds.decode(value);
  }
};

}  // namespace mirvak::core

namespace mirvak::shell::detail {

namespace {

using core::Error;
using oj = nlohmann::ordered_json;
using nlohmann::json;

// ---------------------------------------------------------------- arguments

// Arguments are plain values: a key given twice is refused, null is absent, and a mismatch
// names only what was expected.
constexpr ArgumentRules kArgumentRules{.refuse_repeated_keys = true, .null_is_absent = true, .brief_mismatch = true};

// ---------------------------------------------------------------- replies

oj monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  oj j;
  j["name"] = m->name ? oj(*m->name) : oj(nullptr);
  j["position"] = oj{{"x", m->position.x}, {"y", m->position.y}};
  j["size"] = oj{{"width", m->size.width}, {"height", m->size.height}};
  j["scaleFactor"] = m->scale_factor;
  return j;
}

Reply ok(const oj& value) { return Reply{true, value.dump()}; }

// ---------------------------------------------------------------- the table

using Fn = FrameworkCommand;

template <typename F>
Fn on_window(F f) {
  return [f](AppCore& app, CallArguments& args) -> oj {
    auto w = target_window(app, args);
    if constexpr (std::is_void_v<decltype(f(*w, args))>) {
      f(*w, args);
      return nullptr;
    } else {
      return oj(f(*w, args));
    }
  };
}

const FrameworkTable& table() {
  static const FrameworkTable t = [] {
    FrameworkTable m;

    // window: queries
    m["window.is_visible"] = on_window([](Window& w, auto&) { return w.is_visible(); });
    m["window.is_minimized"] = on_window([](Window& w, auto&) { return w.is_minimized(); });
    m["window.is_maximized"] = on_window([](Window& w, auto&) { return w.is_maximized(); });
    m["window.is_focused"] = on_window([](Window& w, auto&) { return w.is_focused(); });
    m["window.is_fullscreen"] = on_window([](Window& w, auto&) { return w.is_fullscreen(); });
    m["window.is_decorated"] = on_window([](Window& w, auto&) { return w.is_decorated(); });
    m["window.is_resizable"] = on_window([](Window& w, auto&) { return w.is_resizable(); });
    // Nothing in this shell changes these from their defaults.
    m["window.is_always_on_top"] = on_window([](Window&, auto&) { return false; });
    m["window.is_closable"] = on_window([](Window&, auto&) { return true; });
    m["window.is_enabled"] = on_window([](Window&, auto&) { return true; });
    m["window.is_maximizable"] = on_window([](Window& w, auto&) { return w.is_resizable(); });
    m["window.is_minimizable"] = on_window([](Window&, auto&) { return true; });
    m["window.title"] = on_window([](Window& w, auto&) { return w.title(); });
    m["window.scale_factor"] = on_window([](Window& w, auto&) { return w.scale_factor(); });
    m["window.inner_size"] = on_window([](Window& w, auto&) { return size_json(w.inner_size()); });
    m["window.outer_size"] = on_window([](Window& w, auto&) { return size_json(w.outer_size()); });
    m["window.inner_position"] = on_window([](Window& w, auto&) { return position_json(w.inner_position()); });
    m["window.outer_position"] = on_window([](Window& w, auto&) { return position_json(w.outer_position()); });
    m["window.current_monitor"] = on_window([](Window& w, auto&) { return monitor_json(w.current_monitor()); });
    m["window.primary_monitor"] = on_window([](Window& w, auto&) { return monitor_json(w.primary_monitor()); });
    m["window.available_monitors"] = on_window([](Window& w, auto&) {
      oj out = oj::array();
      for (const auto& mon : w.available_monitors()) out.push_back(monitor_json(mon));
      return out;
    });
    m["window.monitor_from_point"] = on_window([](Window& w, CallArguments& args) {
      const double x = args.required<double>("x"), y = args.required<double>("y");
      for (const auto& mon : w.available_monitors())
        if (x >= mon.position.x && y >= mon.position.y && x < mon.position.x + double(mon.size.width) &&
            y < mon.position.y + double(mon.size.height))
          return monitor_json(mon);
      return oj(nullptr);
    });
    // The pointer, wherever it is on the desktop.
    m["window.cursor_position"] = on_window([](Window& w, auto&) { return position_json(w.cursor_position()); });
    m["window.theme"] = on_window([](Window& w, auto&) {
      const auto theme = w.theme();
      if (!theme) return oj(nullptr);
      return oj(*theme == Theme::Dark ? "dark" : "light");
    });
    m["window.get_all_windows"] = [](AppCore& app, CallArguments&) {
      oj out = oj::array();
      for (const auto& w : app.windows()) out.push_back(w->label());
      return out;
    };

    // window: actions
    m["window.show"] = on_window([](Window& w, auto&) { w.show(); });
    m["window.hide"] = on_window([](Window& w, auto&) { w.hide(); });
    m["window.minimize"] = on_window([](Window& w, auto&) { w.minimize(); });
    m["window.maximize"] = on_window([](Window& w, auto&) { w.maximize(); });
    m["window.unmaximize"] = on_window([](Window& w, auto&) { w.unmaximize(); });
    m["window.internal_toggle_maximize"] = on_window([](Window& w, auto&) {
      if (w.is_maximized())
        w.unmaximize();
      else
        w.maximize();
    });
    m["window.set_fullscreen"] =
        on_window([](Window& w, CallArguments& args) { w.set_fullscreen(args.required<bool>("value")); });
    // Called from a page's mousedown handler: the press the move starts from must still be held.
    m["window.start_dragging"] = on_window([](Window& w, auto&) {
      if (!w.start_dragging()) throw Error("window.start_dragging: no mouse button is held down");
    });
    // A request, like the title-bar button: the window's close handlers may refuse it.
    m["window.close"] = on_window([](Window& w, auto&) { w.close(); });

    // app
    m["app.version"] = [](AppCore& app, CallArguments&) { return oj(app.config().version); };
    m["app.name"] = [](AppCore& app, CallArguments&) { return oj(app.config().product_name); };
    m["app.identifier"] = [](AppCore& app, CallArguments&) { return oj(app.config().identifier); };
    m["app.shell_version"] = [](AppCore&, CallArguments&) { return oj(core::build::shell_version); };
    // Not installed from a package bundle of ours.
    m["app.bundle_type"] = [](AppCore&, CallArguments&) { return oj(nullptr); };
    // The application events (mobile back button and the like) never occur on this desktop:
    // a listener is accepted and never called.
    m["app.register_listener"] = [](AppCore&, CallArguments& args) {
      args.required<std::string>("event");
      return oj(nullptr);
    };
    m["app.remove_listener"] = [](AppCore&, CallArguments& args) {
      args.required<std::string>("event");
      return oj(nullptr);
    };

    // event
    m["event.emit"] = [](AppCore& app, CallArguments& args) {
      const std::string event = args.required<std::string>("event");
      const auto payload = args.optional<json>("payload");
      app.emit_json_text(event, payload ? payload->dump() : "null");
      return oj(nullptr);
    };
    m["event.emit_to"] = [](AppCore& app, CallArguments& args) {
      const std::string target = args.required<std::string>("target");
      const std::string event = args.required<std::string>("event");
      const auto payload = args.optional<json>("payload");
      app.emit_json_text_to(target, event, payload ? payload->dump() : "null");
      return oj(nullptr);
    };
    // Events reach every page's bridge, which keeps its own listeners: registering one here
    // only hands out its id.
    m["event.listen"] = [](AppCore&, CallArguments& args) {
      args.required<std::string>("event");
      static std::atomic<std::uint64_t> next{1};
      return oj(next.fetch_add(1));
    };
    m["event.unlisten"] = [](AppCore&, CallArguments& args) {
      args.required<std::string>("event");
      return oj(nullptr);
    };

    // dialog
    m["dialog.message"] = [](AppCore& app, CallArguments& args) {
      MessageDialog d;
      d.message = args.required<std::string>("message");
      d.title = args.optional<std::string>("title").value_or(app.config().product_name);
      d.kind = args.optional<MessageKind>("kind").value_or(MessageKind::Info);
      d.window_label = args.call().window_label;
      app.show_message(d);
      return oj(nullptr);
    };

    // process
    m["process.exit"] = [](AppCore& app, CallArguments& args) {
      app.exit(args.optional<std::int32_t>("code").value_or(0));
      return oj(nullptr);
    };
    m["process.restart"] = [](AppCore& app, CallArguments&) {
      app.restart();
      return oj(nullptr);
    };

    // shell
    m["shell.open"] = [](AppCore& app, CallArguments& args) {
      const std::string path = args.required<std::string>("path");
      if (!openable_address(path))
        throw Error("shell.open: only http, https, mailto and tel addresses are opened");
      app.open_with_desktop(path);
      return oj(nullptr);
    };

    // autostart
    m["autostart.is_enabled"] = [](AppCore& app, CallArguments&) {
      return oj(app.autostart()->is_enabled());
    };
    m["autostart.enable"] = [](AppCore& app, CallArguments&) {
      app.autostart()->enable();
      return oj(nullptr);
    };
    m["autostart.disable"] = [](AppCore& app, CallArguments&) {
      app.autostart()->disable();
      return oj(nullptr);
    };

    // resources: what the page made, dropped by its id
    m["resources.close"] = [](AppCore& app, CallArguments& args) {
      app.resources().close(args.required<ResourceId>("rid"));
      return oj(nullptr);
    };

    add_path_commands(m);
    add_image_commands(m);
    add_menu_commands(m);
    add_tray_commands(m);
    add_webview_commands(m);
    return m;
  }();
  return t;
}

}  // namespace

std::shared_ptr<Window> target_window(AppHandle& app, CallArguments& args, std::string_view key,
                                      std::string_view what) {
  const std::string label = args.optional<std::string>(key).value_or(args.call().window_label);
  auto w = app.window(label);
  if (!w) throw Error(std::string(what) + " not found: " + label);
  return w;
}

oj size_json(PhysicalSize s) { return oj{{"width", s.width}, {"height", s.height}}; }
oj position_json(PhysicalPosition p) { return oj{{"x", p.x}, {"y", p.y}}; }

bool is_served_framework_command(std::string_view name) { return table().find(name) != table().end(); }

std::optional<Reply> run_framework_command(AppCore& app, CommandCall& call) {
  if (auto it = table().find(std::string_view(call.name)); it != table().end()) {
    try {
      CallArguments args(call, kArgumentRules);
      return ok(it->second(app, args));
    } catch (const std::exception& e) {
      return Reply{false, core::error_text(e)};
    }
  }
  return std::nullopt;
}

}  // namespace mirvak::shell::detail
