#include "GXLocationManager/Schedule/GXScheduler.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Calendar.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {

namespace {

constexpr double kSearchDays = 7;

double now() {
  return platform::Clock::shared().now();
}

}  // namespace

GXScheduler& GXScheduler::sharedInstance() {
  return platform::LeakedSingleton<GXScheduler>::instance(
      [] { return std::unique_ptr<GXScheduler>(new GXScheduler()); });
}

void GXScheduler::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The retired one stays alive, so references handed out earlier stay
  // valid; its posted work does nothing once its life token is gone.
  if (GXScheduler* old = platform::LeakedSingleton<GXScheduler>::retireForTesting()) {
    old->life_.reset();
    old->handlerBlock_ = nullptr;
    old->currentSchedule_.reset();
    old->schedules_.clear();
  }
}

GXScheduler::GXScheduler() = default;

void GXScheduler::onMain(std::function<void()> work) {
  GXQueue::sharedInstance().runOnMainWhileAlive(life_, std::move(work));
}

void GXScheduler::parse(const std::vector<std::string>& records) {
  onMain([this, records] { parseOnMain(records); });
}

void GXScheduler::parse(const platform::Dictionary& records) {
  if (!records.is_array()) {
    GXLogWarn("Schedule is not a list: {}", records.dump());
    return;
  }
  std::vector<std::string> strings;
  for (const platform::Dictionary& record : records) {
    if (record.is_string()) {
      strings.push_back(record.get<std::string>());
    } else {
      GXLogWarn("Ignoring schedule entry that is not a string: {}", record.dump());
    }
  }
  parse(strings);
}

void GXScheduler::parseOnMain(const std::vector<std::string>& records) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  schedules_.clear();
  loaded_ = false;
  triggered_ = false;
  currentSchedule_.reset();
  double date = now();
  platform::DateComponents today = platform::Calendar().components(date);

  GXSchedule::Reporter reporter = [this](const std::shared_ptr<GXSchedule>& schedule) {
    handleEvent(schedule);
  };
  for (const std::string& record : records) {
    auto schedule = std::make_shared<GXSchedule>(record, reporter);
    if (!schedule->isValid()) {
      GXLogWarn("Ignoring malformed schedule \"{}\"", record);
      continue;
    }
    schedule->make(today);
    if (schedule->isLiteralDate() && schedule->expired()) {
      continue;
    }
    schedules_.push_back(std::move(schedule));
  }
  std::stable_sort(schedules_.begin(), schedules_.end(),
                   [](const auto& a, const auto& b) { return a->onDate() < b->onDate(); });
  GXLogTagged(Verbose, Header, "\n{}", listText());

  if (schedules_.empty()) {
    stopOnMain();
    return;
  }
  loaded_ = true;
  if (enabled_) {
    findNextSchedule(date);
  }
}

void GXScheduler::start() {
  onMain([this] { startOnMain(); });
}

void GXScheduler::startOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (schedules_.empty()) {
    GXLogWarn("Scheduler #start called with an empty schedule!");
    return;
  }
  if (enabled_) {
    return;
  }
  GXLogTagged(Info, On, "ON");
  enabled_ = true;
  GXConfig::sharedInstance().setSchedulerEnabled(true);
  findNextSchedule(now());
}

void GXScheduler::stop() {
  onMain([this] { stopOnMain(); });
}

void GXScheduler::stopOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Info, Off, "OFF");
  GXConfig::sharedInstance().setSchedulerEnabled(false);
  currentSchedule_.reset();
  triggered_ = false;
  enabled_ = false;
  for (const auto& schedule : schedules_) {
    schedule->reset();
  }
}

void GXScheduler::evaluate() {
  onMain([this] { evaluateOnMain(); });
}

void GXScheduler::evaluateOnMain() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!enabled_ || schedules_.empty()) {
    return;
  }
  GXLogTagged(Info, Notice, "{}",
              currentSchedule_ ? currentSchedule_->description() : std::string("(null)"));
  if (currentSchedule_ && (currentSchedule_->triggered() || !currentSchedule_->expired())) {
    // A copy: the window's report may replace the current one.
    std::shared_ptr<GXSchedule> current = currentSchedule_;
    current->evaluate();
  } else {
    findNextSchedule(now());
  }
}

void GXScheduler::findNextSchedule(double date) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (std::floor((date - now()) / platform::Clock::kSecondsPerDay) >= kSearchDays) {
    GXLogWarn("Failed to find next schedule within 7 days.  Giving up.");
    return;
  }
  GXLogTagged(Verbose, Header, "Day #{}", platform::Calendar().components(date).weekday);

  std::shared_ptr<GXSchedule> found;
  // An overnight window begun yesterday is still running after midnight;
  // today's copy of it would only begin tonight.
  for (const auto& schedule : schedules_) {
    if (schedule->isRunningFromDayBefore(date)) {
      found = schedule;
      break;
    }
  }
  // Otherwise the earliest upcoming window of all: a window dated days ahead
  // must not hide the weekly windows before it, nor a later window of today
  // an earlier one.
  if (!found) {
    for (const auto& schedule : schedules_) {
      if (schedule->makeNext(date) && (!found || schedule->onDate() < found->onDate())) {
        found = schedule;
      }
    }
  }
  // A weekly window of a later day is that day's business: until then the
  // search finds nothing for today and runs again at the next evaluation.
  if (found && !found->isLiteralDate()) {
    platform::Calendar calendar;
    if (found->onDate() >= calendar.startOfDay(calendar.addingDays(date, 1))) {
      found.reset();
    }
  }
  if (!found) {
    GXLogTagged(Info, Notice, "Failed to find schedule for this day.  Will retry tomorrow.");
    return;
  }
  GXLogTagged(Info, Ok, "Found schedule: {}", found->description());
  currentSchedule_ = found;
  // The window is open up to, not including, its off moment, so a window
  // found again at the very moment it ended does not report on once more.
  if (found->startsBefore(date) && date < found->offDate()) {
    if (!triggered_) {
      found->trigger(true);
    }
  } else if (found->startsAfter(date)) {
    if (triggered_ || GXConfig::sharedInstance().enabled()) {
      found->trigger(false);
    }
  } else if (found->endsBefore(date) && triggered_) {
    found->trigger(false);
  }
}

void GXScheduler::handleEvent(const std::shared_ptr<GXSchedule>& schedule) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  triggered_ = schedule->triggered();
  GXLogTagged(Verbose, Header, "Schedule: {}", schedule->description());
  HandlerBlock handler = handlerBlock_;
  if (handler) {
    handler(schedule);
  }
  if (schedule->expired()) {
    currentSchedule_.reset();
    findNextSchedule(now());
  }
}

std::string GXScheduler::listText() const {
  std::string text;
  for (const auto& schedule : schedules_) {
    text += schedule->description();
    text += "\n";
  }
  return text;
}

}  // namespace gx
