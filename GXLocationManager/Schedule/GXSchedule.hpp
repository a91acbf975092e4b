#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Calendar.hpp"

namespace gx {

// One time window of the tracking schedule, parsed from a schedule string:
// "<days> <HH:mm-HH:mm> [mode]" for a weekly window (days "2-6" or "1,7",
// 1 = Sunday), "<YYYY-MM-DD> <HH:mm-HH:mm> [mode]" or
// "<YYYY-MM-DD-HH:mm> <YYYY-MM-DD-HH:mm> [mode]" for a literal one. A mode
// word containing "geofence" tracks geofences only (mode 0), anything else
// locations (mode 1). A window whose off time is not after its on time runs
// past midnight. Dates use the Gregorian calendar in the device's time zone;
// on the day of a clock change a window opens at the change when the clocks
// skip its start, and it never lasts longer than its written times say.
// White space around the string is ignored.
//
// Owned by the scheduler, which remakes weekly windows for the day it
// searches and hears every state the window reports. Not thread-safe: the
// scheduler uses it on the main thread only.
class GXSchedule : public std::enable_shared_from_this<GXSchedule> {
 public:
  // Where `trigger` hands the window once it reported a new state.
  using Reporter = std::function<void(const std::shared_ptr<GXSchedule>&)>;

  static constexpr const char* kDatePattern = "^\\d{4}-\\d{2}-\\d{2}.*";
  static constexpr int64_t kTrackingModeGeofences = 0;
  static constexpr int64_t kTrackingModeLocation = 1;
  // How many days after the current one `makeNext` looks at.
  static constexpr int kDaysAhead = 7;

  // Parses `record` (made through std::make_shared, so that `trigger` can
  // hand the window over); literal windows get their on and off moments now. A
  // string that does not follow the grammar (a missing field, an empty field,
  // a malformed or out-of-range time or date) gives a window that is not
  // `isValid` and never applies.
  explicit GXSchedule(const std::string& record, Reporter reporter = {});
  GXSchedule(const GXSchedule&) = delete;
  GXSchedule& operator=(const GXSchedule&) = delete;

  bool isValid() const { return valid_; }
  const std::string& record() const { return record_; }

  // A weekly window takes its on and off moments on the day of `day`
  // (year, month, day); a literal window is unchanged.
  void make(const platform::DateComponents& day);
  // Whether the window is the one for `date`: a weekly window is first made
  // for that day and must include its weekday; the date must lie before the
  // off moment (a window is over at its off moment).
  bool isNext(double date);
  // Whether the window is running or still to come at `date`: a literal
  // window up to its off moment; a weekly window when one of its days within
  // the next week holds it, and it is left made for the first such day (the
  // one of `date` itself when the window is not yet over there).
  bool makeNext(double date);
  // Whether a weekly window made for the day before `date` is running at
  // `date` (an overnight window in its after-midnight part). It is left made
  // for that day. Always false for a literal window.
  bool isRunningFromDayBefore(double date);
  // Reports the state that applies now: off at or after the off moment while
  // on; on between the on and off moments while off.
  void evaluate();
  // Remembers and reports `state` unless it was already reported.
  void trigger(bool state);
  // Forgets that a state was reported, so the next one is reported again.
  void reset() { hasTriggered_ = false; }
  // Now is at or after the off moment.
  bool expired() const;
  bool hasDay(int weekday) const;

  bool startsBefore(double date) const { return onDate_ <= date; }
  bool startsAfter(double date) const { return onDate_ >= date; }
  bool endsBefore(double date) const { return offDate_ <= date; }
  bool endsAfter(double date) const { return offDate_ >= date; }

  const std::vector<int>& days() const { return days_; }
  bool isLiteralDate() const { return isLiteralDate_; }
  bool hasTriggered() const { return hasTriggered_; }
  bool triggered() const { return triggered_; }
  const platform::DateComponents& onTime() const { return onTime_; }
  const platform::DateComponents& offTime() const { return offTime_; }
  // Seconds since 1970.
  double onDate() const { return onDate_; }
  double offDate() const { return offDate_; }
  int64_t trackingMode() const { return trackingMode_; }

  // "GXSchedule[triggered: 0, 9:0 - 17:0, Days:2,3,4,5,6, trackingMode: 1]".
  std::string description() const;

 private:
  bool parse();
  bool parseTimes(const std::string& range);
  bool setMoments(int onYear, int onMonth, int onDay, int offYear, int offMonth, int offDay);

  std::string record_;
  Reporter reporter_;
  bool valid_ = false;
  std::vector<int> days_;
  bool isLiteralDate_ = false;
  bool hasTriggered_ = false;
  platform::Calendar calendar_;
  bool triggered_ = false;
  platform::DateComponents onTime_;
  double onDate_ = 0;
  platform::DateComponents offTime_;
  double offDate_ = 0;
  int64_t trackingMode_ = kTrackingModeLocation;
};

}  // namespace gx
