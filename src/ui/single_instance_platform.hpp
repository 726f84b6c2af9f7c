#pragma once

// The platform half of single_instance (single_instance_linux.cpp, _windows.cpp).

namespace kestrova::ui::single_instance_platform {

// Lets another process bring its window to the front, which Windows allows only the
// program in the foreground to do; elsewhere the window system decides alone.
void allow_others_to_take_foreground() noexcept;

}  // namespace kestrova::ui::single_instance_platform
