// A GPX file as a scenario brings it: parsed, or refused with an error.
#include <cstdint>

#include "Platform/Sim/GpxTrack.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Error error;
  auto track = platform::sim::GpxTrack::parse(fuzzsupport::FuzzEnvironment::text(data, size),
                                              "fuzz.gpx", error);
  (void)track;
  return 0;
}
