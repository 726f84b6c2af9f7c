#include <windows.h>

#include "ui/single_instance_platform.hpp"

namespace kestrova::ui::single_instance_platform {

void allow_others_to_take_foreground() noexcept { AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace kestrova::ui::single_instance_platform
