#include "tests/GXLocationManager/GeofenceDriveJudge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace gx::testing {

namespace {

// Added to the fix's accuracy around every boundary.
constexpr double kMargin = 50;
// A stay the engine must have seen: this many fixes over this many seconds.
// Enough for an evaluation (every 10 s while tracking), a registration, the
// fix that confirms a crossing and a polygon's three confirming fixes. The
// event is owed before the fix that makes the stay this long: one delivered
// with that fix is late.
constexpr int kStayFixes = 6;
constexpr double kStaySeconds = 25;
// An ENTER or EXIT is decided on one of the last few fixes (a polygon's
// third confirming fix, a crossing's confirming fix, a queued event's).
constexpr int kLookbackFixes = 6;
// Fixes deep outside over a span that holds an evaluation and a polygon's
// confirmation: the device left, whatever the engine reported.
constexpr int kLeftFixes = 3;
constexpr double kLeftSeconds = 25;
// A finished dwell is confirmed by the fix after its timer.
constexpr int kDwellFixes = 3;
constexpr double kDwellSeconds = 5;
// The platform's regions: all geofences up to 18 stored, else 19 selected.
constexpr size_t kAllRegistered = 18;
constexpr size_t kSelected = 19;
// The configured proximity radius until the drive sets one (the engine's is
// never below it, nor below the largest stored radius).
constexpr double kDefaultProximity = 1000;
// The longest wait for the next evaluation while tracking.
constexpr double kEvaluationSeconds = 10;

const char* const kEnter = "ENTER";
const char* const kExit = "EXIT";
const char* const kDwell = "DWELL";

// Stamps closer than this are in no order.
constexpr double kStampSlack = 1;

std::string metres(double value) {
  return fmt::format("{:.0f} m", value);
}
std::string seconds(double value) {
  return fmt::format("{:.1f} s", value);
}

}  // namespace

GeofenceDriveJudge::GeofenceDriveJudge(bool initialTriggerEntry, double origin)
    : initialTriggerEntry_(initialTriggerEntry), origin_(origin) {}

void GeofenceDriveJudge::added(const Geofence& geofence) {
  geofences_.push_back(geofence);
  entries_.emplace_back(Added{geofences_.size() - 1});
}
void GeofenceDriveJudge::replaced(const std::string& identifier) {
  entries_.emplace_back(Replaced{identifier, std::nullopt});
}
void GeofenceDriveJudge::replaced(const Geofence& geofence) {
  geofences_.push_back(geofence);
  entries_.emplace_back(Replaced{geofence.identifier, geofences_.size() - 1});
}
void GeofenceDriveJudge::removed(const std::string& identifier) {
  entries_.emplace_back(Removed{identifier});
}
void GeofenceDriveJudge::terminated() {
  entries_.emplace_back(Terminated{});
}
void GeofenceDriveJudge::stopped() {
  entries_.emplace_back(Stopped{});
}
void GeofenceDriveJudge::proximity(double radius) {
  entries_.emplace_back(Proximity{radius});
}
void GeofenceDriveJudge::started() {
  entries_.emplace_back(Started{});
}
void GeofenceDriveJudge::sample(const Sample& sample) {
  entries_.emplace_back(sample);
}
void GeofenceDriveJudge::event(const std::string& identifier, const std::string& action,
                               double eventTimestamp, double time, bool queued) {
  entries_.emplace_back(Event{identifier, action, eventTimestamp, time, queued});
}
void GeofenceDriveJudge::fault(double time, const std::string& kind, const std::string& facts) {
  entries_.emplace_back(Fault{Violation{time, "", kind, facts}});
}

std::string GeofenceDriveJudge::relative(double time) const {
  return fmt::format("+{:.1f}s", time - origin_);
}

// One pass over the drive, keeping per geofence what the engine was told and
// what the true path did.
class GeofenceDriveJudge::Walk {
 public:
  explicit Walk(const GeofenceDriveJudge& judge) : judge_(judge) {}

  std::vector<Violation> run() {
    for (const Entry& entry : judge_.entries_) {
      std::visit([this](const auto& e) { on(e); }, entry);
      // Judged before the events delivered with the sample that made them
      // due: an event that needed that fix came late.
      flush();
    }
    return std::move(violations_);
  }

 private:
  // A stay on one side of a boundary, deep beyond the margin.
  struct Stay {
    int side = 0;  // +1 inside, -1 outside, 0 none
    int fixes = 0;
    double since = 0;
    double shallowest = std::numeric_limits<double>::infinity();
    double deepest = 0;
    bool watched = true;
    bool due = false;

    void reset() { *this = Stay{}; }
    // Answers true when the stay just became long enough.
    bool update(int now, double depth, bool fix, bool watchedNow, double time) {
      if (now != side) {
        *this = Stay{};
        side = now;
        since = time;
      }
      if (side == 0) {
        return false;
      }
      shallowest = std::min(shallowest, std::abs(depth));
      deepest = std::max(deepest, std::abs(depth));
      if (fix) {
        ++fixes;
        watched = watched && watchedNow;
      }
      if (!due && fixes >= kStayFixes && time - since >= kStaySeconds) {
        due = true;
        return true;
      }
      return false;
    }
  };

  struct Track {
    size_t geofence = 0;
    // The shapes it had before a replacement changed it: the first sample
    // each no longer held, and the shape.
    std::vector<std::pair<size_t, size_t>> before;
    bool stored = true;
    std::string last;  // the last ENTER or EXIT reported
    double lastAt = 0;
    double enterTimestamp = 0;
    double enterAt = 0;
    bool dwelled = false;
    // Since it was added: the device was not deep inside / not deep outside
    // at some position.
    bool everNotIn = false;
    bool everNotOut = false;
    Stay stay;
    Stay circleStay;
    // This process saw the device outside it (so an entry is no initial one).
    bool knownOut = false;
    bool exitedThisProcess = false;
    // Every fix of this process before its start lay deep outside the circle.
    bool outsideSinceProcess = true;
    // A dwell owed: started at an ENTER, the device deep inside since.
    bool dwellOwed = false;
    double dwellDeadline = 0;
    int dwellFixes = 0;
    // Consecutive fixes deep outside, and whether such a run left it since
    // the last ENTER.
    int outFixes = 0;
    double outSince = 0;
    bool leftSinceEnter = false;
    std::string leftFacts;
    bool lastFixOut = false;
    double lastFixDepth = 0;
    // Since its addition every fix lay outside; decided at the first fix
    // from `lookUntil` on.
    bool looking = false;
    double lookUntil = 0;
    // The stamps of the last ENTER or EXIT and of the visit's DWELL.
    double lastTimestamp = -std::numeric_limits<double>::infinity();
    double dwellTimestamp = 0;
  };
  struct Check {
    enum class Kind { Stay, CircleStay, Dwell } kind;
    size_t track;
  };

  const Geofence& geofence(const Track& track) const { return judge_.geofences_[track.geofence]; }
  // The shape the geofence had at sample `index`.
  const GeofenceShape& shapeAt(const Track& track, size_t index) const {
    for (const auto& [until, shape] : track.before) {
      if (index < until) {
        return judge_.geofences_[shape].shape;
      }
    }
    return geofence(track).shape;
  }
  static double margin(const Sample& s) { return std::max(0.0, s.accuracy) + kMargin; }
  static int side(double depth, double margin) {
    return depth > margin ? 1 : depth < -margin ? -1 : 0;
  }
  std::string at(double time) const { return judge_.relative(time); }

  void violation(double time, const Track& track, const std::string& kind,
                 const std::string& facts) {
    violations_.push_back({time, geofence(track).identifier, kind, facts});
  }

  Track* find(const std::string& identifier) {
    for (Track& track : tracks_) {
      if (track.stored && geofence(track).identifier == identifier) {
        return &track;
      }
    }
    return nullptr;
  }

  // Whether the platform surely watches `index`'s circle at a fix: every
  // geofence while 18 or fewer are stored, else those among the 19 nearest
  // to their boundaries, within the proximity radius. The slack covers the
  // engine's spherical distances.
  bool watched(size_t index) const {
    if (stored_ <= kAllRegistered) {
      return true;
    }
    const Track& track = tracks_[index];
    const double centre = centreDistance_[index];
    const double boundary = centre - geofence(track).shape.radius();
    if (centre >= std::max(proximity_, geofence(track).shape.radius()) - 20) {
      return false;
    }
    size_t nearer = 0;
    for (size_t other = 0; other < tracks_.size(); ++other) {
      if (other == index || !tracks_[other].stored) {
        continue;
      }
      const double slack = 10 + 0.01 * (centre + centreDistance_[other]);
      if (centreDistance_[other] - geofence(tracks_[other]).shape.radius() <= boundary + slack) {
        ++nearer;
      }
    }
    return nearer < kSelected;
  }

  // Where the device stands as the geofence is added counts as since it was
  // added.
  void standsAtAddition(Track& track) const {
    if (!samples_.empty()) {
      const Sample& s = samples_.back();
      const int now = side(geofence(track).shape.depth(s.latitude, s.longitude), margin(s));
      track.everNotIn = now <= 0;
      track.everNotOut = now >= 0;
    }
  }

  void on(const Added& a) {
    Track track;
    track.geofence = a.geofence;
    standsAtAddition(track);
    tracks_.push_back(track);
    ++stored_;
    learnAtAddition(tracks_.back(), tracks_.size() - 1);
  }

  // Where the device stood when the geofence was stored: the engine knows
  // it was outside when its last fix of this process lay deep outside the
  // circle, or deep outside a polygon whose circle it then watched, and so
  // did every fix until its next evaluation (the first fix taken since the
  // addition decides, and one may come only with the next evaluation).
  void learnAtAddition(Track& track, size_t index) {
    track.knownOut = false;
    track.looking = false;
    if (!started_ || !lastFix_ || firstFix_) {
      return;
    }
    if (seenOutside(track, index, *lastFix_)) {
      track.looking = true;
      track.lookUntil = samples_.back().time + kEvaluationSeconds;
    }
  }
  bool seenOutside(const Track& track, size_t index, const Sample& s) {
    const GeofenceShape& shape = geofence(track).shape;
    if (side(shape.circleDepth(s.latitude, s.longitude), margin(s)) < 0) {
      return true;
    }
    if (shape.isPolygon() && side(shape.depth(s.latitude, s.longitude), margin(s)) < 0) {
      measure(s);
      return watched(index);
    }
    return false;
  }

  void on(const Replaced& r) {
    if (Track* track = find(r.identifier)) {
      if (r.geofence) {
        // Another shape: what the device did in the old one says nothing of
        // the new one, beyond the visit reported.
        track->before.emplace_back(samples_.size(), track->geofence);
        track->geofence = *r.geofence;
        track->stay.reset();
        track->circleStay.reset();
        track->outFixes = 0;
        // What the device did in the old shape still counts: a crossing of
        // it may be reported after the replacement.
        const bool everNotIn = track->everNotIn;
        const bool everNotOut = track->everNotOut;
        standsAtAddition(*track);
        track->everNotIn = track->everNotIn || everNotIn;
        track->everNotOut = track->everNotOut || everNotOut;
        if (!judge_.initialTriggerEntry_ && track->last == kExit && !samples_.empty()) {
          // Initial entries off: a new shape around the device holds it from
          // the start, and reports only its EXIT.
          const Sample& s = samples_.back();
          if (side(geofence(*track).shape.depth(s.latitude, s.longitude), margin(s)) >= 0) {
            track->last.clear();
          }
        }
      }
      // Stored again: for initial entries it counts as added where the
      // device stands now.
      track->exitedThisProcess = false;
      learnAtAddition(*track, static_cast<size_t>(track - tracks_.data()));
    }
  }

  void on(const Removed& r) {
    if (Track* track = find(r.identifier)) {
      track->stored = false;
      --stored_;
    }
  }

  void on(const Terminated&) {
    started_ = false;
    processSince_ = samples_.size();
    lastFix_.reset();
    for (Track& track : tracks_) {
      track.stay.reset();
      track.circleStay.reset();
      track.knownOut = false;
      track.looking = false;
      track.exitedThisProcess = false;
      track.outsideSinceProcess = true;
      // A dwell owed stays owed: the next process continues it.
      track.outFixes = 0;
    }
  }

  // The manager stopped: it forgets what it knew and reports nothing until
  // it starts again, when every geofence is watched as if added then.
  void on(const Stopped&) {
    started_ = false;
    processSince_ = samples_.size();
    lastFix_.reset();
    for (Track& track : tracks_) {
      if (!track.stored) {
        continue;
      }
      track.stay.reset();
      track.circleStay.reset();
      track.knownOut = false;
      track.looking = false;
      track.exitedThisProcess = false;
      track.outsideSinceProcess = true;
      track.dwellOwed = false;
      track.outFixes = 0;
      track.last.clear();
      track.dwelled = false;
      track.leftSinceEnter = false;
      if (!samples_.empty()) {
        const Sample& s = samples_.back();
        const int now = side(geofence(track).shape.depth(s.latitude, s.longitude), margin(s));
        track.everNotIn = now <= 0;
        track.everNotOut = now >= 0;
      }
    }
  }

  void on(const Proximity& p) { proximity_ = p.radius; }

  void on(const Started&) {
    started_ = true;
    firstFix_ = true;
  }

  void on(const Fault& f) { violations_.push_back(f.violation); }

  void measure(const Sample& s) {
    centreDistance_.assign(tracks_.size(), 0);
    for (size_t i = 0; i < tracks_.size(); ++i) {
      if (tracks_[i].stored) {
        centreDistance_[i] =
            geofence(tracks_[i]).shape.centreDistance(s.fixLatitude, s.fixLongitude);
      }
    }
  }

  void on(const Sample& s) {
    samples_.push_back(s);
    if (s.fix) {
      fixIndices_.push_back(samples_.size() - 1);
      measure(s);
    }
    const double m = margin(s);
    for (size_t i = 0; i < tracks_.size(); ++i) {
      Track& track = tracks_[i];
      if (!track.stored) {
        continue;
      }
      const GeofenceShape& shape = geofence(track).shape;
      const double depth = shape.depth(s.latitude, s.longitude);
      const int now = side(depth, m);
      track.everNotIn = track.everNotIn || now <= 0;
      track.everNotOut = track.everNotOut || now >= 0;
      const bool outsideCircle = side(shape.circleDepth(s.latitude, s.longitude), m) < 0;
      // Where the last fix lay, also one taken before the engine started.
      if (s.fix) {
        track.lastFixOut = now < 0;
        track.lastFixDepth = depth;
      }
      if (!started_) {
        if (s.fix) {
          track.outsideSinceProcess = track.outsideSinceProcess && outsideCircle;
        }
        continue;
      }
      if (s.fix && track.looking) {
        if (!seenOutside(track, i, s)) {
          track.looking = false;
        } else if (s.time >= track.lookUntil) {
          track.looking = false;
          track.knownOut = true;
        }
      }
      if (s.fix && firstFix_ && outsideCircle && track.outsideSinceProcess) {
        // The first fix of a process: an engine that finds the device outside
        // a circle here knows a later entry is no initial one. Its first
        // evaluation may also have used a fix it got before the start.
        track.knownOut = true;
      }
      const bool watchedNow = s.fix && watched(i);
      if (track.stay.update(now, depth, s.fix, watchedNow, s.time)) {
        checks_.push_back({Check::Kind::Stay, i});
      }
      if (shape.isPolygon()) {
        const double circleDepth = shape.circleDepth(s.latitude, s.longitude);
        if (track.circleStay.update(side(circleDepth, m), circleDepth, s.fix, watchedNow, s.time)) {
          checks_.push_back({Check::Kind::CircleStay, i});
        }
      }
      if (now >= 0) {
        track.outFixes = 0;
      } else if (s.fix) {
        if (track.outFixes++ == 0) {
          track.outSince = s.time;
        }
        if (track.outFixes >= kLeftFixes && s.time - track.outSince >= kLeftSeconds &&
            !track.leftSinceEnter) {
          track.leftSinceEnter = true;
          track.leftFacts =
              fmt::format("{} fixes from {} to {} lay deep outside (the last {} out)",
                          track.outFixes, at(track.outSince), at(s.time), metres(-depth));
        }
      }
      if (track.dwellOwed) {
        if (now <= 0) {
          track.dwellOwed = false;
        } else if (s.time >= track.dwellDeadline) {
          if (s.fix) {
            ++track.dwellFixes;
          }
          if (track.dwellFixes >= kDwellFixes && s.time >= track.dwellDeadline + kDwellSeconds) {
            checks_.push_back({Check::Kind::Dwell, i});
            track.dwellOwed = false;
          }
        }
      }
    }
    if (s.fix && started_) {
      firstFix_ = false;
      lastFix_ = s;
    } else if (s.fix) {
      lastFix_ = s;
    }
  }

  // Checks that wait for the events delivered with the sample that made them due.
  void flush() {
    for (const Check& check : checks_) {
      Track& track = tracks_[check.track];
      if (!track.stored) {
        continue;
      }
      const Sample& s = samples_.back();
      const Stay& stay = check.kind == Check::Kind::CircleStay ? track.circleStay : track.stay;
      const std::string lastText =
          track.last.empty() ? "nothing reported yet"
                             : fmt::format("last reported {} at {}", track.last, at(track.lastAt));
      switch (check.kind) {
        case Check::Kind::Stay:
          if (stay.side > 0 && track.last != kEnter && stay.watched &&
              (judge_.initialTriggerEntry_ || track.knownOut || track.exitedThisProcess)) {
            violation(s.time, track, "missing ENTER",
                      fmt::format("inside by {} to {} at {} fixes from {} to {}, among the "
                                  "geofences the platform watches throughout, {}; {}",
                                  metres(stay.shallowest), metres(stay.deepest), stay.fixes,
                                  at(stay.since), at(s.time),
                                  judge_.initialTriggerEntry_ ? "initial entries on"
                                                              : "known to have been outside",
                                  lastText));
          }
          if (stay.side < 0) {
            if (track.last == kEnter) {
              violation(s.time, track, "missing EXIT",
                        fmt::format("outside by {} to {} at {} fixes from {} to {}; {}",
                                    metres(stay.shallowest), metres(stay.deepest), stay.fixes,
                                    at(stay.since), at(s.time), lastText));
            }
            if (stay.watched) {
              track.knownOut = true;
            }
          }
          break;
        case Check::Kind::CircleStay:
          if (stay.side < 0 && stay.watched) {
            track.knownOut = true;
          }
          break;
        case Check::Kind::Dwell:
          if (!track.dwelled && track.last == kEnter) {
            violation(s.time, track, "missing DWELL",
                      fmt::format("ENTER at {}, loitering delay {:.0f} s, deep inside at every "
                                  "position since, up to {}",
                                  at(track.enterAt), geofence(track).loiteringDelay, at(s.time)));
          }
          break;
      }
    }
    checks_.clear();
  }

  // The depths of the positions from the one of the `kLookbackFixes`-th last
  // fix on, and whether all of them lie deep on `outside`'s side.
  bool allDeep(const Track& track, int wanted, bool queued, double eventTimestamp,
               std::string& facts) const {
    if (samples_.empty()) {
      return false;
    }
    size_t from = fixIndices_.size() >= static_cast<size_t>(kLookbackFixes)
                      ? fixIndices_[fixIndices_.size() - kLookbackFixes]
                      : 0;
    if (queued) {
      // Decided at any fix of the process, which waited for its start.
      from = std::min(from, processSince_);
    }
    // A crossing made before its fix (by an earlier process, too) is judged
    // from the position before it on.
    const auto made =
        std::lower_bound(samples_.begin(), samples_.end(), eventTimestamp,
                         [](const Sample& sample, double time) { return sample.time < time; });
    from = std::min(from, static_cast<size_t>(std::max<std::ptrdiff_t>(
                              0, std::distance(samples_.begin(), made) - 1)));
    if (from >= samples_.size()) {
      return false;
    }
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t i = from; i < samples_.size(); ++i) {
      const Sample& s = samples_[i];
      const double depth = shapeAt(track, i).depth(s.latitude, s.longitude);
      if (side(depth, margin(s)) != wanted) {
        return false;
      }
      nearest = std::min(nearest, std::abs(depth) - margin(s));
    }
    facts = fmt::format(
        "all {} positions from {} to {} lay {} by more than the margin (the "
        "nearest {} beyond it)",
        samples_.size() - from, at(samples_[from].time), at(samples_.back().time),
        wanted > 0 ? "inside" : "outside", metres(nearest));
    return true;
  }

  void on(const Event& e) {
    Track* found = find(e.identifier);
    if (!found) {
      bool known = std::any_of(tracks_.begin(), tracks_.end(), [&](const Track& track) {
        return geofence(track).identifier == e.identifier;
      });
      violations_.push_back({e.time, e.identifier,
                             known ? "event after removal" : "event of an unknown geofence",
                             fmt::format("{} delivered at {}{}", e.action, at(e.time),
                                         e.queued ? " (queued until ready)" : "")});
      return;
    }
    Track& track = *found;
    const Geofence& g = geofence(track);
    std::string facts;
    if (e.action != kDwell && e.eventTimestamp < track.lastTimestamp - kStampSlack) {
      violation(e.time, track, "events out of order",
                fmt::format("{} stamped {} before the {} it follows", e.action,
                            seconds(track.lastTimestamp - e.eventTimestamp), track.last));
    }
    if (e.action == kExit && track.last == kEnter && track.dwelled &&
        track.dwellTimestamp > e.eventTimestamp + kStampSlack) {
      violation(e.time, track, "DWELL after its EXIT",
                fmt::format("the visit's DWELL is stamped {} after its EXIT",
                            seconds(track.dwellTimestamp - e.eventTimestamp)));
    }
    if (e.action != kDwell) {
      track.lastTimestamp = std::max(track.lastTimestamp, e.eventTimestamp);
    }
    if (e.action == kEnter) {
      if (track.last == kEnter) {
        violation(e.time, track, "second ENTER",
                  fmt::format("ENTER at {} after the ENTER at {} with no EXIT between", at(e.time),
                              at(track.lastAt)));
      }
      if (allDeep(track, -1, e.queued, e.eventTimestamp, facts)) {
        violation(e.time, track, "ENTER while outside", facts);
      }
      if (!judge_.initialTriggerEntry_ && !track.everNotIn) {
        violation(e.time, track, "initial ENTER with initial entries off",
                  "the device was deep inside at every position since the geofence was added");
      }
      track.last = kEnter;
      track.lastAt = e.time;
      track.enterTimestamp = e.eventTimestamp;
      track.enterAt = e.time;
      track.dwelled = false;
      track.leftSinceEnter = false;
      track.outFixes = 0;
      if (g.notifyOnDwell && started_) {
        track.dwellOwed = true;
        track.dwellDeadline = e.time + g.loiteringDelay;
        track.dwellFixes = 0;
      }
    } else if (e.action == kExit) {
      if (track.last == kExit) {
        violation(e.time, track, "second EXIT",
                  fmt::format("EXIT at {} after the EXIT at {} with no ENTER between", at(e.time),
                              at(track.lastAt)));
      }
      if (allDeep(track, 1, e.queued, e.eventTimestamp, facts)) {
        violation(e.time, track, "EXIT while inside", facts);
      }
      if (track.last.empty() && !track.everNotOut) {
        violation(e.time, track, "EXIT of a geofence never entered",
                  "the device was deep outside at every position since the geofence was added");
      }
      track.last = kExit;
      track.lastAt = e.time;
      track.exitedThisProcess = true;
      track.dwellOwed = false;
    } else if (e.action == kDwell) {
      if (!g.notifyOnDwell) {
        violation(e.time, track, "DWELL not asked for", "the geofence does not notify on dwell");
      } else if (track.last != kEnter) {
        violation(e.time, track, "DWELL outside",
                  track.last.empty() ? std::string("no ENTER was reported")
                                     : fmt::format("after the EXIT at {}", at(track.lastAt)));
      } else if (track.dwelled) {
        violation(
            e.time, track, "second DWELL",
            fmt::format("a DWELL was already reported for the ENTER at {}", at(track.enterAt)));
      } else if (e.time - track.enterTimestamp < g.loiteringDelay - 0.05) {
        violation(
            e.time, track, "early DWELL",
            fmt::format("{:.1f} s after the ENTER made at {}, loitering delay {:.0f} s",
                        e.time - track.enterTimestamp, at(track.enterTimestamp), g.loiteringDelay));
      } else if (!e.queued && track.lastFixOut) {
        violation(e.time, track, "DWELL at a fix outside",
                  fmt::format("the last fix lay {} outside, beyond its margin",
                              metres(-track.lastFixDepth)));
      } else if (track.leftSinceEnter) {
        violation(e.time, track, "DWELL after leaving",
                  fmt::format("since the ENTER at {}, {}", at(track.enterAt), track.leftFacts));
      }
      track.dwelled = true;
      track.dwellOwed = false;
      track.dwellTimestamp = e.eventTimestamp;
    }
  }

  const GeofenceDriveJudge& judge_;
  std::vector<Track> tracks_;
  size_t stored_ = 0;
  std::vector<Sample> samples_;
  std::vector<size_t> fixIndices_;
  std::vector<double> centreDistance_;
  std::vector<Check> checks_;
  std::vector<Violation> violations_;
  bool started_ = false;
  bool firstFix_ = false;
  double proximity_ = kDefaultProximity;
  // The first position after the last process ended.
  size_t processSince_ = 0;
  std::optional<Sample> lastFix_;
};

std::vector<GeofenceDriveJudge::Violation> GeofenceDriveJudge::judge() const {
  return Walk(*this).run();
}

std::string GeofenceDriveJudge::history(const std::string& identifier) const {
  std::string out;
  for (const Geofence& g : geofences_) {
    if (g.identifier != identifier) {
      continue;
    }
    const GeofenceShape& shape = g.shape;
    out += fmt::format("  {}: {} centre {:.6f}, {:.6f}, radius {}", identifier,
                       shape.isPolygon() ? "polygon, circle" : "circle", shape.latitude(),
                       shape.longitude(), metres(shape.radius()));
    if (g.notifyOnDwell) {
      out += fmt::format(", dwell after {:.0f} s", g.loiteringDelay);
    }
    out += "\n   ";
  }
  for (const Entry& entry : entries_) {
    if (const auto* e = std::get_if<Event>(&entry); e && e->identifier == identifier) {
      out += fmt::format(" {} {}{}", e->action, relative(e->time), e->queued ? " (at ready)" : "");
    } else if (const auto* a = std::get_if<Added>(&entry);
               a && geofences_[a->geofence].identifier == identifier) {
      out += " added";
    } else if (const auto* r = std::get_if<Replaced>(&entry); r && r->identifier == identifier) {
      out += " replaced";
    } else if (const auto* d = std::get_if<Removed>(&entry); d && d->identifier == identifier) {
      out += " removed";
    } else if (std::holds_alternative<Terminated>(entry)) {
      out += " | ended";
    } else if (std::holds_alternative<Stopped>(entry)) {
      out += " | stopped";
    } else if (std::holds_alternative<Started>(entry)) {
      out += " started |";
    }
  }
  return out + "\n";
}

}  // namespace gx::testing
