#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

void add_tray_commands(FrameworkTable&) {}

}  // namespace mirvak::shell::detail
