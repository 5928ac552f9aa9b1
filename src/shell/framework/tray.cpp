// The tray commands: icons a page makes, changes and removes, each a resource of the web view
// that made it. The program's own icons are not the pages' to touch.

#include <atomic>

#include "core/path_text.hpp"
#include "shell/framework/page_menu.hpp"
#include "shell/framework/table.hpp"
#include "shell/plugins/host.hpp"

namespace mirvak::shell::detail {

namespace {

using core::Error;
using oj = nlohmann::ordered_json;

// What a click on a page-made icon is sent to its page as.
constexpr std::string_view kTrayEvent = "tray:event";

// A tray icon a page made. It stays in the application's registry of icons under its id while
// the page holds it, and shows the page menu it was given as that menu changes.
class PageTray final : public Resource, public std::enable_shared_from_this<PageTray> {
 public:
  static constexpr std::string_view kKind = "tray icon";

  PageTray(AppCore& app, std::shared_ptr<Tray> tray) : app_(app), id_(tray->id()), tray_(std::move(tray)) {}
  ~PageTray() override { stop_following(); }

  std::string_view kind() const override { return kKind; }
  const std::string& id() const { return id_; }
  Tray& tray() const { return *tray_; }

  // Shows the menu (none: no menu) and again after each of its changes.
  void show_menu(std::shared_ptr<PageMenu> menu) {
    stop_following();
    tray_->set_menu(menu ? std::optional<Menu>(menu->value()) : std::nullopt);
    if (!menu) return;
    menu_ = std::move(menu);
    watch_ = menu_->watch([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->tray_ && self->menu_) self->tray_->set_menu(self->menu_->value());
    });
  }

  void closed() override {
    stop_following();
    app_.remove_tray(id_);
    tray_.reset();
  }

 private:
  void stop_following() {
    if (menu_) menu_->unwatch(watch_);
    menu_.reset();
  }

  AppCore& app_;
  std::string id_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<PageMenu> menu_;
  ListenerId watch_ = 0;
};

// The arguments of tray.new.
struct NewTrayArgs {
  std::optional<std::string> id;
  std::optional<ResourceId> icon;  // an image
  std::optional<ResourceId> menu;  // a menu
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<bool> show_menu_on_left_click;

  static NewTrayArgs read(CallArguments& args) {
    NewTrayArgs a;
    a.id = args.optional<std::string>("id");
    a.icon = args.optional<ResourceId>("icon");
    a.menu = args.optional<ResourceId>("menu");
    a.tooltip = args.optional<std::string>("tooltip");
    a.title = args.optional<std::string>("title");
    a.show_menu_on_left_click = args.optional<bool>("show_menu_on_left_click");
    return a;
  }
};

oj event_json(const std::string& id, const TrayIconEvent& e) {
  using Kind = TrayIconEvent::Kind;
  const char* kind = e.kind == Kind::Click         ? "click"
                     : e.kind == Kind::DoubleClick ? "double-click"
                     : e.kind == Kind::Enter       ? "enter"
                     : e.kind == Kind::Move        ? "move"
                                                   : "leave";
  const char* button = e.button == MouseButton::Left ? "left" : e.button == MouseButton::Right ? "right" : "middle";
  const bool pressed = e.kind == Kind::Click || e.kind == Kind::DoubleClick;
  oj j;
  j["id"] = id;
  j["kind"] = kind;
  j["button"] = pressed ? oj(button) : oj(nullptr);
  j["buttonState"] = e.kind == Kind::Click ? oj(e.state == MouseButtonState::Down ? "down" : "up") : oj(nullptr);
  j["position"] = position_json(e.position);
  return j;
}

// The page-made icon of that id.
std::optional<ResourceId> page_tray_rid(AppCore& app, std::string_view id) {
  for (const auto& [rid, tray] : app.resources().all<PageTray>())
    if (tray->id() == id) return rid;
  return std::nullopt;
}

// The ids a page may never take: the configured icon's, even when it could not be built, and
// those of the icons the program built.
bool program_icon(AppCore& app, const std::string& id) {
  if (id == "main" || (app.config().tray && configured_tray_options(*app.config().tray).id == id)) return true;
  return app.tray_by_id(id) && !page_tray_rid(app, id);
}

Error program_icon_error(const std::string& id) {
  return Error("tray icon `" + id + "` belongs to the program: a page cannot remove or change it");
}

std::string fresh_id(AppCore& app) {
  static std::atomic<std::uint64_t> next{1};
  for (;;) {
    std::string id = "tray-" + std::to_string(next.fetch_add(1));
    if (!app.tray_by_id(id) && !program_icon(app, id)) return id;
  }
}

std::optional<Image> image_or_default(AppCore& app, std::optional<ResourceId> rid) {
  if (rid) return app.resources().get<ImageResource>(*rid)->image;
  return app.default_tray_image();
}

std::shared_ptr<PageMenu> menu_of(AppCore& app, std::optional<ResourceId> rid) {
  return rid ? app.resources().get<PageMenu>(*rid) : nullptr;
}

// A setter of a page-made icon: the icon by its `rid`, answering null.
template <typename F>
FrameworkCommand on_tray(F f) {
  return [f](AppCore& app, CallArguments& args) -> oj {
    auto tray = app.resources().get<PageTray>(args.required<ResourceId>("rid"));
    f(app, *tray, args);
    return nullptr;
  };
}

}  // namespace

void add_tray_commands(FrameworkTable& m) {
  m["tray.new"] = [](AppCore& app, CallArguments& args) -> oj {
    const NewTrayArgs a = NewTrayArgs::read(args);
    const std::string id = a.id ? *a.id : fresh_id(app);
    if (id.empty()) throw Error("a tray icon id must not be empty");
    if (program_icon(app, id)) throw program_icon_error(id);
    // Everything it names is looked up first, so a bad id leaves no icon behind.
    TrayOptions o;
    o.id = id;
    o.icon = image_or_default(app, a.icon);
    auto menu = menu_of(app, a.menu);
    o.tooltip = a.tooltip.value_or("");
    o.title = a.title;
    o.menu_on_left_click = a.show_menu_on_left_click.value_or(true);
    const std::string owner = args.call().window_label;
    o.on_icon_event = [owner](AppHandle& handle, Tray& tray, const TrayIconEvent& e) {
      handle.emit_json_text_to(owner, kTrayEvent, core::page_json_text(event_json(tray.id(), e)));
    };
    auto page_tray = std::make_shared<PageTray>(app, app.build_tray(std::move(o)));
    if (menu) page_tray->show_menu(std::move(menu));
    const ResourceId rid = app.resources().add(owner, page_tray);
    oj reply;
    reply["rid"] = rid;
    reply["id"] = id;
    return reply;
  };
  m["tray.get_by_id"] = [](AppCore& app, CallArguments& args) -> oj {
    const std::string id = args.required<std::string>("id");
    if (auto rid = page_tray_rid(app, id)) return *rid;
    if (app.tray_by_id(id)) throw program_icon_error(id);
    return nullptr;
  };
  m["tray.remove_by_id"] = [](AppCore& app, CallArguments& args) -> oj {
    const std::string id = args.required<std::string>("id");
    if (auto rid = page_tray_rid(app, id)) {
      app.resources().close(*rid);
      return nullptr;
    }
    if (program_icon(app, id)) throw program_icon_error(id);
    return nullptr;
  };
  m["tray.set_icon"] = on_tray([](AppCore& app, PageTray& t, CallArguments& args) {
    t.tray().set_icon(image_or_default(app, args.optional<ResourceId>("icon")));
  });
  // Template images (drawn by the system in its own colours) do not exist here.
  m["tray.set_icon_as_template"] =
      on_tray([](AppCore&, PageTray&, CallArguments& args) { args.required<bool>("asTemplate"); });
  m["tray.set_menu"] = on_tray([](AppCore& app, PageTray& t, CallArguments& args) {
    t.show_menu(menu_of(app, args.optional<ResourceId>("menu")));
  });
  m["tray.set_show_menu_on_left_click"] = on_tray([](AppCore&, PageTray& t, CallArguments& args) {
    t.tray().set_menu_on_left_click(args.required<bool>("onLeft"));
  });
  m["tray.set_temp_dir_path"] = on_tray([](AppCore&, PageTray& t, CallArguments& args) {
    auto path = args.optional<std::string>("path");
    if (path && !core::path_is_absolute(*path))
      throw Error("tray.set_temp_dir_path: the folder must be an absolute path");
    t.tray().set_temp_dir_path(std::move(path));
  });
  m["tray.set_title"] = on_tray([](AppCore&, PageTray& t, CallArguments& args) {
    t.tray().set_title(args.optional<std::string>("title"));
  });
  m["tray.set_tooltip"] = on_tray([](AppCore&, PageTray& t, CallArguments& args) {
    t.tray().set_tooltip(args.optional<std::string>("tooltip").value_or(""));
  });
  m["tray.set_visible"] = on_tray([](AppCore&, PageTray& t, CallArguments& args) {
    t.tray().set_visible(args.required<bool>("visible"));
  });
}

}  // namespace mirvak::shell::detail
