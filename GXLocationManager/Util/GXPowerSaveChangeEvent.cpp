#include "GXLocationManager/Util/GXPowerSaveChangeEvent.hpp"

#include "Platform/Application.hpp"

namespace gx {

GXPowerSaveChangeEvent::GXPowerSaveChangeEvent()
    : isPowerSaveMode_(platform::Application::shared().isLowPowerModeEnabled()) {}

}  // namespace gx
