/*
 * Builds the whole command table once and runs a named command from it. The command's JSON reply,
 * or the text of any exception it throws, becomes a Reply. Every command reads its arguments under
 * one fixed set of rules.
 */
#include "shell/framework_commands.hpp"

#include "core/error.hpp"
#include "shell/call_arguments.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

namespace {

// Arguments are plain values: a key given twice is refused, null is absent, and a mismatch
// names only what was expected.
constexpr ArgumentRules kArgumentRules{.refuse_repeated_keys = true, .null_is_absent = true, .brief_mismatch = true};

const FrameworkTable& table() {
  // A function-local static, so the table is filled exactly once, on first use. If two families
  // registered the same name, the later family's entry would replace the earlier one.
  static const FrameworkTable t = [] {
    FrameworkTable m;
    add_window_commands(m);
    add_webview_commands(m);
    add_app_commands(m);
    add_event_commands(m);
    add_dialog_commands(m);
    add_process_commands(m);
    add_shell_commands(m);
    add_autostart_commands(m);
    add_resources_commands(m);
    add_path_commands(m);
    add_image_commands(m);
    add_menu_commands(m);
    add_tray_commands(m);
    return m;
  }();
  return t;
}

}  // namespace

bool is_served_framework_command(std::string_view name) { return table().find(name) != table().end(); }

std::optional<Reply> run_framework_command(AppCore& app, CommandCall& call) {
  if (auto it = table().find(std::string_view(call.name)); it != table().end()) {
    try {
      CallArguments args(call, kArgumentRules);
      // CallArguments is built inside the try, so a repeated key or a mismatched argument is
      // answered as a rejection like any other command error.
      return Reply{true, it->second(app, args).dump()};
    } catch (const std::exception& e) {
      return Reply{false, core::error_text(e)};
    }
  }
  // An unknown name answers nullopt and sends no reply here.
  return std::nullopt;
}

}  // namespace mirvak::shell::detail
