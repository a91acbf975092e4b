#include "GXLocationManager/Location/GXFixJudge.hpp"

#include <algorithm>
#include <cmath>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Location/Geodesy.hpp"

namespace gx {

namespace {

// Seconds by which the device clock may step back before the reference's
// date no longer orders the fixes after it.
constexpr double kClockTolerance = 0.5;

}  // namespace

double GXFixJudge::groundSpeed(const platform::LocationFix& from) {
  const double speed = from.speed > 0 ? from.speed : 0;
  return std::min(kGroundSpeed + speed, kMaximumImpliedSpeed);
}

double GXFixJudge::strayingDistance(const Judged& from, const Judged& to) {
  const platform::LocationFix& a = *from.fix;
  const platform::LocationFix& b = *to.fix;
  const double elapsed = to.at - from.at;
  double latitude = a.latitude;
  double longitude = a.longitude;
  // A steady path at any speed stays on its way: a fix is measured from
  // where the reference was heading, not from where it was.
  if (a.speed > 0 && a.course >= 0 && elapsed > 0) {
    platform::Geodesy::destination(a.latitude, a.longitude, a.course, a.speed * elapsed, latitude,
                                   longitude);
  }
  const double distance =
      platform::Geodesy::distance(latitude, longitude, b.latitude, b.longitude) -
      a.horizontalAccuracy - b.horizontalAccuracy;
  return std::max(distance, 0.0);
}

double GXFixJudge::seconds(const Judged& from, const Judged& to) {
  return std::max(std::fabs(to.at - from.at), kMinimumInterval);
}

bool GXFixJudge::agrees(const Judged& from, const Judged& to, double atMost) {
  // The first second may hold a step as fast as sound; every second after
  // it only what a vehicle makes on the ground. Measured over the whole
  // time alone, a far fix after a gap would pass as a fast drive.
  const double time = std::min(seconds(from, to), atMost);
  const double allowed =
      kMaximumImpliedSpeed * kMinimumInterval + groundSpeed(*from.fix) * (time - kMinimumInterval);
  return strayingDistance(from, to) <= allowed;
}

bool GXFixJudge::sameFix(const platform::LocationFix& a, const platform::LocationFix& b) {
  return a.timestamp == b.timestamp && a.latitude == b.latitude && a.longitude == b.longitude &&
         a.horizontalAccuracy == b.horizontalAccuracy;
}

bool GXFixJudge::isPlausible(const platform::LocationFix& fix, double now) const {
  if (lastJudged_ && sameFix(lastJudged_->first, fix)) {
    return lastJudged_->second != Verdict::Refused;
  }
  if (!reference_ || fix.horizontalAccuracy < 0 || now < referenceArrival_ - kClockTolerance) {
    return true;
  }
  return fromReference(
      Judged{std::make_shared<const platform::LocationFix>(fix), std::min(fix.timestamp, now)});
}

bool GXFixJudge::fromReference(const Judged& judged) const {
  // A glitch at one place grows no more plausible by lasting: while refused
  // fixes wait, the reference lends no more time than it did to the first.
  const Judged reference{reference_, referenceAt_};
  return agrees(reference, judged, run_.empty() ? HUGE_VAL : seconds(reference, run_.front()));
}

GXFixJudge::Verdict GXFixJudge::judge(const FixRef& fix, double now) {
  if (!fix || fix->horizontalAccuracy < 0) {
    return Verdict::Believed;
  }
  if (lastJudged_ && sameFix(lastJudged_->first, *fix)) {
    return lastJudged_->second == Verdict::Refused ? Verdict::Refused : Verdict::Believed;
  }
  // A fix's time is its date, but never later than it came: one dated ahead
  // of the clock would lend the fix after it a long interval.
  const Judged judged{fix, std::min(fix->timestamp, now)};
  Verdict verdict = Verdict::Believed;
  const bool clockSetBack = reference_ && now < referenceArrival_ - kClockTolerance;
  const bool continuesRun = !run_.empty() && agrees(run_.back(), judged);
  if (!reference_ || clockSetBack || fromReference(judged)) {
    lastStepTravelled_ = true;
    run_.clear();
    take(judged, now, clockSetBack);
  } else {
    if (!continuesRun) {
      run_.clear();
    }
    run_.push_back(judged);
    // The device reached the new place by the run's first fix: the fixes
    // after it, sparse as they may come while standing, only confirm it and
    // lend the step no time.
    const Judged reference{reference_, referenceAt_};
    const double speed = strayingDistance(reference, judged) / seconds(reference, run_.front());
    if (run_.size() >= kRelocationAgreement) {
      GXLogInfo("{} fixes agree on a new place, {:.0f} m/s from the last one", run_.size(), speed);
      lastStepTravelled_ = speed <= kMaximumImpliedSpeed;
      run_.clear();
      referenceArrival_ = now;
      reference_ = fix;
      referenceAt_ = judged.at;
      verdict = Verdict::Relocated;
    } else {
      GXLogWarn("<IGNORED> implied speed: {:.0f} m/s", speed);
      verdict = Verdict::Refused;
    }
  }
  lastJudged_.emplace(*fix, verdict);
  return verdict;
}

void GXFixJudge::take(const Judged& judged, double now, bool clockSetBack) {
  if (clockSetBack) {
    reference_ = judged.fix;
    referenceAt_ = judged.at;
    referenceArrival_ = now;
    return;
  }
  // An older fix is plausible, but the reference keeps the newer date.
  if (reference_ && judged.at < referenceAt_) {
    return;
  }
  // A coarse fix does not replace a reference that, grown by the way the
  // device could have gone since, still says more: it would lend its
  // accuracy to the next fix.
  if (reference_ &&
      judged.fix->horizontalAccuracy >
          reference_->horizontalAccuracy +
              groundSpeed(*reference_) * std::max(judged.at - referenceAt_, kMinimumInterval)) {
    return;
  }
  reference_ = judged.fix;
  referenceAt_ = judged.at;
  referenceArrival_ = now;
}

void GXFixJudge::restore(const FixRef& reference, double at) {
  if (reference_ || !reference) {
    return;
  }
  reference_ = reference;
  referenceAt_ = at;
  referenceArrival_ = at;
}

}  // namespace gx
