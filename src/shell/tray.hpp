#pragma once

// A tray icon: what a program builds it with, what its pointer events are, and what may
// change on it later.

#include <functional>
#include <optional>
#include <string>

#include "shell/app_config.hpp"
#include "shell/geometry.hpp"
#include "shell/menu.hpp"

namespace mirvak::shell {

class AppHandle;
class Tray;

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;       // Click, DoubleClick
  MouseButtonState state = MouseButtonState::Up;  // Click
  PhysicalPosition position;
};

using TrayIconEventHandler = std::function<void(AppHandle&, Tray&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  std::optional<Image> icon;
  // Text shown beside the icon where the notification area shows texts; none for none.
  std::optional<std::string> title;
  // Where an indicator's image files go; none for a private folder under the runtime folder.
  std::optional<std::string> temp_dir_path;
  // Like every menu handler, application-wide: it receives the events of every menu.
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Any thread.
  virtual void set_tooltip(const std::string& tooltip) = 0;
  virtual std::string tooltip() const = 0;
  // Main thread. Whether a notification area holds the icon now. An icon that none holds
  // waits and docks when one comes up.
  virtual bool is_docked() const = 0;

  // Main thread: what a page changes on an icon it made. An icon given no image shows the
  // platform's generic one; one given no menu has none.
  virtual void set_icon(std::optional<Image> icon) = 0;
  virtual void set_menu(std::optional<Menu> menu) = 0;
  virtual void set_title(std::optional<std::string> title) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_menu_on_left_click(bool on_left) = 0;
  // Images written from now on go there.
  virtual void set_temp_dir_path(std::optional<std::string> path) = 0;
};

}  // namespace mirvak::shell
