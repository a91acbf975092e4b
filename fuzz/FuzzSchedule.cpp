// A schedule string as the script gives it, parsed and evaluated over two
// weeks; an unusable one is refused, never a crash.
#include <cstdint>
#include <memory>

#include "GXLocationManager/Schedule/GXSchedule.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  const std::string text = fuzzsupport::FuzzEnvironment::text(data, size);
  auto schedule =
      std::make_shared<gx::GXSchedule>(text, [](const std::shared_ptr<gx::GXSchedule>&) {});
  const double start = platform::Clock::shared().now();
  for (int hour = 0; hour < 24 * 14; hour += 7) {
    const double at = start + hour * 3600.0;
    (void)schedule->isNext(at);
    (void)schedule->makeNext(at);
    (void)schedule->isRunningFromDayBefore(at);
    (void)schedule->expired();
  }
  schedule->evaluate();
  for (int day = -1; day <= 7; ++day) {
    (void)schedule->hasDay(day);
  }
  environment.settle();
  return 0;
}
