/*
 * Builds the immutable schedule event record by moving the window and the state dictionary into
 * it.
 */
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"

#include <utility>

namespace gx {

GXScheduleEvent::GXScheduleEvent(std::shared_ptr<GXSchedule> schedule, platform::Dictionary state)
    : schedule_(std::move(schedule)), state_(std::move(state)) {}

}  // namespace gx
