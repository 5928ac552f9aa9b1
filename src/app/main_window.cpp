#include "app/main_window.hpp"

#include "app/js_string.hpp"
#include "core/log.hpp"

namespace mirvak::app {

void setup_app(shell::AppHandle& app, const SetupContext& ctx) {
  if (auto main = app.window(kMainLabel)) {
    // The result is not awaited: a page that fails to load shows the placeholder.
    try {
      main->eval(navigation_script(ctx.pos_url));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace mirvak::app
