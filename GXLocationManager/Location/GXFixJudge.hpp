#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Location/LocationFix.hpp"

namespace gx {

// Decides which fixes the engine believes. Every fix, by whichever door it
// came (the engine's own location manager, the request managers, a region
// event), is judged against the reference: the last fix believed, with its
// date, accuracy and motion. A fix is believed when it lies where the device
// could have got to from the reference; otherwise it is refused, unless it
// is the last of a run of fixes that agree with each other on a new place,
// which then is taken as the device's true place (a relocation).
//
// Owned by the engine facade; main thread only. Holds no platform resource.
class GXFixJudge {
 public:
  using FixRef = std::shared_ptr<const platform::LocationFix>;

  enum class Verdict {
    // Plausible from the reference; it is now the reference (unless coarse).
    Believed,
    // The last of an agreeing run at a new place: believed, and the reference.
    Relocated,
    // A glitch, or not yet outvoted by the fixes after it: nothing may use it.
    Refused,
  };

  // A fix may stray from where the reference was heading, after both
  // accuracies, by this many metres a second (the speed of sound, which no
  // airliner reaches over the ground for long) in the first second, and a
  // step beyond it is never distance travelled...
  static constexpr double kMaximumImpliedSpeed = 340;
  // ...measured over at least this many seconds, so that two fixes close in
  // time are never judged by a split second...
  static constexpr double kMinimumInterval = 1;
  // ...and by this many more each second after the first, plus the
  // reference's own speed: what a road vehicle speeds up, brakes and turns.
  static constexpr double kGroundSpeed = 70;
  // A run of up to one less than this many fixes at one place is a glitch;
  // this many is the device truly being there.
  static constexpr size_t kRelocationAgreement = 4;

  GXFixJudge() = default;
  GXFixJudge(const GXFixJudge&) = delete;
  GXFixJudge& operator=(const GXFixJudge&) = delete;

  // Judges `fix`, which came at `now`. A fix with invalid accuracy is
  // believed and changes nothing (the intake's gate drops it). The same fix
  // judged again (another manager delivering it) answers the same verdict and
  // changes nothing more.
  Verdict judge(const FixRef& fix, double now);
  // Whether `fix` would be believed at once, changing nothing.
  bool isPlausible(const platform::LocationFix& fix, double now) const;
  // Whether the last believed fix moved the device along its way: false for
  // a relocation farther than the speed bound lets a device go (a jump is
  // no distance travelled, out or back).
  bool lastStepTravelled() const { return lastStepTravelled_; }

  // The reference and the moment it counts from (its date, but never later
  // than it came); none before the first fix.
  const FixRef& reference() const { return reference_; }
  double referenceAt() const { return referenceAt_; }
  // Sets the reference as the engine last knew it (a new process, from what
  // the last one persisted), unless one is held already.
  void restore(const FixRef& reference, double at);

 private:
  struct Judged {
    FixRef fix;
    double at;
  };
  // Metres, after both accuracies, by which `to` lies off where `from` was
  // heading.
  static double strayingDistance(const Judged& from, const Judged& to);
  // The time between two fixes, never less than the minimum interval.
  static double seconds(const Judged& from, const Judged& to);
  // What a vehicle on the ground may stray a second beyond the first.
  static double groundSpeed(const platform::LocationFix& from);
  // Whether a vehicle could have strayed that far in the time between the
  // fixes, counted as at most `atMost` seconds.
  static bool agrees(const Judged& from, const Judged& to, double atMost = HUGE_VAL);
  static bool sameFix(const platform::LocationFix& a, const platform::LocationFix& b);
  // Whether `judged` lies where the device could have got from the reference.
  bool fromReference(const Judged& judged) const;
  // Makes a believed fix the reference, unless it is older or coarse.
  void take(const Judged& judged, double now, bool clockSetBack);

  FixRef reference_;
  double referenceAt_ = 0;
  // When the reference came, by the device clock: a clock set back past it
  // makes every date before it meaningless.
  double referenceArrival_ = 0;
  // The refused fixes since the reference that agree with each other.
  std::vector<Judged> run_;
  bool lastStepTravelled_ = true;
  std::optional<std::pair<platform::LocationFix, Verdict>> lastJudged_;
};

}  // namespace gx
