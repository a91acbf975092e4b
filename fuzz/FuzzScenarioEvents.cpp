// A scenario's list of timed events: parsed, or refused with an error.
#include <cstdint>

#include "Platform/Sim/ScenarioEvents.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Error error;
  auto events = platform::sim::ScenarioEvents::parse(fuzzsupport::FuzzEnvironment::text(data, size),
                                                     "fuzz.json", error);
  (void)events;
  return 0;
}
