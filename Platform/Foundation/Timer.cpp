/*
 * Stores a timer's interval, repeat flag, first fire date and callback for the main loop to
 * schedule.
 */
#include "Platform/Foundation/Timer.hpp"

#include <utility>

namespace platform {

Timer::Timer(double interval, bool repeats, double fireDate, std::function<void()> callback)
    : interval_(interval), repeats_(repeats), fireDate_(fireDate), callback_(std::move(callback)) {}

}  // namespace platform
