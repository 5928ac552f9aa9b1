#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {

void add_image_commands(FrameworkTable&) {}

}  // namespace mirvak::shell::detail
