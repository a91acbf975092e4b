#pragma once

namespace platform {

// How sure the motion coprocessor is of an activity.
enum class MotionActivityConfidence { Low = 0, Medium = 1, High = 2 };

// One classification of how the device moves, as the motion coprocessor
// reports it. Several flags may be set at once (automotive and stationary at a
// red light); none set but `unknown` means no classification.
struct MotionActivity {
  bool unknown = false;
  bool stationary = false;
  bool walking = false;
  bool running = false;
  bool automotive = false;
  bool cycling = false;
  MotionActivityConfidence confidence = MotionActivityConfidence::Low;
  // Seconds since 1970 on the platform clock, when this activity began.
  double startDate = 0;

  bool sameKind(const MotionActivity& other) const {
    return unknown == other.unknown && stationary == other.stationary && walking == other.walking &&
           running == other.running && automotive == other.automotive && cycling == other.cycling &&
           confidence == other.confidence;
  }
};

}  // namespace platform
