/*
 * The low-power flag is read when the event is built, so it reflects the mode at that moment.
 */
#include "GXLocationManager/Util/GXPowerSaveChangeEvent.hpp"

#include "Platform/UI/Application.hpp"

namespace gx {

GXPowerSaveChangeEvent::GXPowerSaveChangeEvent()
    : isPowerSaveMode_(platform::Application::shared().isLowPowerModeEnabled()) {}

}  // namespace gx
