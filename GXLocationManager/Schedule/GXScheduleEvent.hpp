#pragma once

#include <memory>

#include "GXLocationManager/Schedule/GXSchedule.hpp"
#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The payload of the "schedule" event: the window that changed state and the
// configuration's dictionary form at that moment (what the script receives).
// The record is immutable once built; the window itself belongs to the main
// thread, where the event is delivered.
class GXScheduleEvent {
 public:
  GXScheduleEvent(std::shared_ptr<GXSchedule> schedule, platform::Dictionary state);

  const std::shared_ptr<GXSchedule>& schedule() const { return schedule_; }
  const platform::Dictionary& state() const { return state_; }

 private:
  const std::shared_ptr<GXSchedule> schedule_;
  const platform::Dictionary state_;
};

}  // namespace gx
