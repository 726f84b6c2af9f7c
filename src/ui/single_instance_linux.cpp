#include "ui/single_instance_platform.hpp"

namespace kestrova::ui::single_instance_platform {

// X11 and Wayland leave it to the window manager whether a raised window comes forward.
void allow_others_to_take_foreground() noexcept {}

}  // namespace kestrova::ui::single_instance_platform
