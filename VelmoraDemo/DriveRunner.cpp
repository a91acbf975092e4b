#include "VelmoraDemo/DriveRunner.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXBackgroundWork.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/TerminationSignals.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/MainBundle.hpp"
#include "Platform/ReactNative/RCTAppDelegate.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "VelmoraDemo/BundleCheck.hpp"
#include "VelmoraDemo/DriveHostModule.hpp"
#include "VelmoraDemo/SignalPoll.hpp"
#include "VelmoraDemo/StoredLocations.hpp"

namespace velmora {

namespace {

using platform::sim::SimWorld;

// Real seconds the script may take to catch up with one step of the drive,
// and everything under way to finish at the end; generous, since a loaded
// machine is slow, and only reached when something is stuck.
constexpr double kCatchUpLimitSeconds = 10.0;
constexpr double kDrainLimitSeconds = 60.0;
// Simulated seconds the device idles after the drive, so that the engine's
// timers and uploads after its last fix run out.
constexpr double kSettleSeconds = 60.0;
// Events are for the drive: one this long after the track's end would only
// keep the run going with nothing to drive.
constexpr double kLatestEventSeconds = 24 * 3600.0;
// The longest a run may last in real time at its --speed.
constexpr double kLongestRunSeconds = 365 * 24 * 3600.0;
// Wall seconds between two redraws of the progress line.
constexpr double kProgressSeconds = 0.2;
// Real seconds --url has to answer when checked.
constexpr double kUrlCheckSeconds = 10.0;
// Real seconds what a signal let finish (inserts, the upload under way) may
// take before the run ends without it; a second signal ends it at once.
constexpr double kAfterSignalSeconds = 5.0;
// Real seconds one second of the drive may wait for an upload to --url
// before the server is said to set the drive's pace.
constexpr double kSlowServerSeconds = 1.0;

std::atomic<int>& currentProcess() {
  static auto* process = new std::atomic<int>(1);
  return *process;
}

void say(const std::string& line) {
  platform::Console::shared().print(line);
}

}  // namespace

DriveRunner::DriveRunner(std::string moduleName, std::string version)
    : moduleName_(std::move(moduleName)), version_(std::move(version)) {}

platform::Mutex& DriveRunner::outputMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

rn::HostRunner::Options DriveRunner::options() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  Options described;
  described.options = {
      {"--scenario", &scenarioFile_,
       "GPX 1.0/1.1 track to drive (default: the shipped depot drive)"},
      {"--events", &eventsFile_, "JSON list of timed device events"},
      {"--seed", &seed_, "Seed of the fixes' noise (default 1)"},
      {"--bundle", &bundleFile_, "Script bundle to run (default: main.jsbundle)"},
      {"--url", &url_,
       "Where the engine uploads (default: a receiving server on 127.0.0.1 that "
       "the app starts for the run)"},
      {"--speed", &speed_, "Simulated seconds per wall second (default: as fast as possible)"},
      {"--out", &outDir_,
       "Folder for the run's files (default build/demo); the files an earlier run "
       "left there are replaced, and one run at a time may use it"},
  };
  described.version = version_;
  described.footer =
      "The summary goes to stdout; the script's and the engine's lines go to stderr.\n"
      "The data folder is $TRAILKEEP_HOME (else $XDG_DATA_HOME/trailkeep, else "
      "~/.local/share/trailkeep); it persists from run to run, and one run at a time may use "
      "it.\n\n"
      "Exit status:\n"
      "  0  the run did what it was asked\n"
      "  1  the app itself could not start\n"
      "  2  a usage error or bad input (an option, the scenario, the events, the bundle, "
      "--url, --out, the data folder): nothing ran\n"
      "  3  the run could not start: --url does not answer, the receiving server cannot "
      "start, or another run holds the data folder or --out\n"
      "  4  the drive ran, but records were left undelivered in the engine's store\n"
      "  5  locations were lost (the engine's store refused them, deleted them without a 2xx "
      "reply for them, or they are neither at the server nor in the store), or the store "
      "cannot be counted\n"
      "  6  an output file was not written whole\n"
      "  7  the script stopped returning, and the run ended there\n"
      "  130, 143  SIGINT or SIGTERM ended the run (after its summary)\n"
      "When more than one applies: 5, 6, 7, the signal's, then 4.";
  return described;
}

int DriveRunner::prepare(platform::TerminationSignals& signals) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  signals_ = &signals;
  // Each step answers 0 or the status to exit with, after its line.
  for (int (DriveRunner::*step)() :
       {&DriveRunner::checkInputFiles, &DriveRunner::loadScenario, &DriveRunner::checkDrive,
        &DriveRunner::checkBundle, &DriveRunner::checkFolders, &DriveRunner::probeUrl,
        &DriveRunner::takeFolders, &DriveRunner::startServer}) {
    if (int status = (this->*step)(); status != 0) {
      return status;
    }
  }
  setUpDevice();
  return 0;
}

int DriveRunner::checkInputFiles() {
  // Infinitely many simulated seconds a wall second is the default, as fast
  // as the machine goes; 0 or less would never move on.
  if (!(speed_ > 0)) {
    say("--speed needs a number of simulated seconds per wall second, more than 0");
    return kBadInput;
  }
  for (const auto& [option, file, kind] :
       {std::tuple{"--scenario", scenarioFile_, "a GPX file"},
        std::tuple{"--events", eventsFile_, "a JSON events file"},
        std::tuple{"--bundle", bundleFile_, "a script bundle file"}}) {
    std::error_code error;
    auto status =
        file.empty() ? std::filesystem::file_status() : std::filesystem::status(file, error);
    if (std::filesystem::is_directory(status)) {
      say(std::string(option) + " " + file + " is a directory, not " + kind);
      return kBadInput;
    }
    // A FIFO or a device would be waited on, or read without end.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      say(std::string(option) + " " + file + " is not a regular file, not " + kind);
      return kBadInput;
    }
  }
  return 0;
}

int DriveRunner::loadScenario() {
  platform::Error error;
  if (scenarioFile_.empty() && eventsFile_.empty()) {
    scenario_ = platform::sim::Scenario::loadDefault(error);
  } else {
    std::string directory = platform::sim::Scenario::scenarioDirectory();
    std::string gpx = scenarioFile_.empty() ? directory + "/depot_drive.gpx" : scenarioFile_;
    auto track = platform::sim::GpxTrack::load(gpx, error);
    std::optional<platform::sim::ScenarioEvents> events;
    if (track) {
      events = eventsFile_.empty() ? platform::sim::ScenarioEvents::parse("[]", "no events", error)
                                   : platform::sim::ScenarioEvents::load(eventsFile_, error);
    }
    if (track && events) {
      scenario_.emplace(std::move(*track), std::move(*events));
    }
  }
  if (!scenario_) {
    say("Cannot drive: " + error.message);
    return kBadInput;
  }
  return 0;
}

int DriveRunner::checkBundle() {
  if (!bundleFile_.empty()) {
    // Judged before anything starts: a bundle that cannot start the app
    // would drive the whole track with nothing tracked.
    if (auto problem = BundleCheck::problem(bundleFile_, moduleName_, kBadInput, *signals_)) {
      say(*problem);
      return kBadInput;
    }
    rn::MainBundle::shared().setResourceFile("main", "jsbundle", bundleFile_);
  }
  if (!url_.empty() && !gx::HttpUrl::isHttpText(url_)) {
    say("--url needs an http or https URL with a host");
    return kBadInput;
  }
  return 0;
}

int DriveRunner::checkFolders() {
  std::error_code made;
  std::filesystem::create_directories(outDir_, made);
  if (made || !std::filesystem::is_directory(outDir_, made)) {
    say("Cannot write the output folder " + outDir_ +
        (made ? ": " + made.message() : std::string(": it is not a folder")));
    return kBadInput;
  }
  if (auto problem = DataFolderLock::unwritable(outDir_)) {
    say("Cannot write the output folder " + outDir_ + ": " + *problem);
    return kBadInput;
  }
  // Tried, not made: a run refused later leaves no data folder behind.
  const std::string root = platform::Paths::shared().root().string();
  if (auto problem = DataFolderLock::unwritable(root)) {
    say("Cannot use the data folder " + root + ": " + *problem);
    return kBadInput;
  }
  return 0;
}

int DriveRunner::takeFolders() {
  // From here on the run is this one's: the data folder and the output
  // folder are held, and the output folder keeps only what this run writes.
  // A folder that looked writable and still cannot be made (under /proc, say)
  // is bad input; only another run's lock is a run that cannot start.
  const std::string root = platform::Paths::shared().root().string();
  const std::string dataBusy = "another run of the app is using the data folder " + root +
                               "; wait for it to end, or give this run a folder of its own "
                               "with TRAILKEEP_HOME";
  std::string reason;
  dataLock_ = DataFolderLock::take(root, dataBusy, reason);
  if (dataLock_ == nullptr) {
    say((reason == dataBusy ? "Cannot run: " : "Cannot use the data folder " + root + ": ") +
        reason);
    return reason == dataBusy ? kCannotStart : kBadInput;
  }
  // One folder for both is one lock: the same file cannot be locked twice.
  std::error_code different;
  if (!std::filesystem::equivalent(outDir_, root, different)) {
    const std::string outBusy = "another run of the app is writing its files to " + outDir_ +
                                "; wait for it to end, or give this run a folder of its own "
                                "with --out";
    outLock_ = DataFolderLock::take(outDir_, outBusy, reason);
    if (outLock_ == nullptr) {
      say((reason == outBusy ? "Cannot run: "
                             : "Cannot write the output folder " + outDir_ + ": ") +
          reason);
      return reason == outBusy ? kCannotStart : kBadInput;
    }
  }
  removeEarlierOutputs();
  if (!report_.open(outDir_, reason)) {
    say("Cannot write the output folder " + outDir_ + ": " + reason);
    return kBadInput;
  }
  gx::LocationDAO::sharedInstance().setInsertObserver(
      [this](const std::string& uuid, bool stored, const std::string& why) {
        report_.takeInsert(uuid, stored, why, currentProcess().load());
      });
  gx::LocationDAO::sharedInstance().setRemovalObserver(
      [this](const std::vector<std::string>& uuids, gx::LocationDAO::Removal why) {
        report_.takeRemoval(uuids, why == gx::LocationDAO::Removal::Delivered);
      });
  return 0;
}

int DriveRunner::startServer() {
  std::string token;
  if (url_.empty()) {
    token = platform::Uuid::make();
    receiver_ =
        std::make_unique<UploadReceiver>(std::filesystem::path(outDir_) / kReceivedDatabase, token);
    std::string reason;
    if (!receiver_->start(reason)) {
      say("Cannot start the receiving server: " + reason);
      return kCannotStart;
    }
    url_ = receiver_->url();
  }
  DriveHostModule::setUpload(url_, token);
  return 0;
}

void DriveRunner::setUpDevice() {
  // The device: the drive's first moment, the app allowed to track in the
  // background, on Wi-Fi, with permission already given.
  auto& clock = platform::Clock::shared();
  clock.useVirtualTime(scenario_->track().startTime());
  platform::MainLoop::shared().startAfresh();
  auto& world = SimWorld::shared();
  world.setInfoDictionary({{"UIBackgroundModes", {"location", "fetch"}}});
  world.setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
  world.setNetwork(platform::sim::NetworkType::WiFi);
  world.setRelaunchHandler([this](const platform::sim::LaunchOptions& options) {
    endProcess();
    currentProcess() = ++process_;
    startProcess(options.inBackground, options.location);
  });

  terminal_ = isatty(STDERR_FILENO) == 1;
  // The script's thread only queues its lines: reading them is the app's
  // time, not the script's.
  lines_ = std::make_unique<LineQueue>([this](const std::string& line, double at, int process) {
    auto taken = report_.takeLine(line, at, process);
    printLine(line);
    if (taken == DriveReport::Line::TooDeep) {
      printLine("The script's event line above nests deeper than " +
                std::to_string(platform::kMaxNesting) +
                " levels: it is left out of events.jsonl and the summary");
    }
  });
  platform::Console::shared().setSink([this](const std::string& line) {
    lines_->push(line, platform::Clock::shared().now(), currentProcess().load());
  });
  platform::sim::ScenarioPlayer::Options options;
  options.seed = seed_;
  player_ = std::make_unique<platform::sim::ScenarioPlayer>(*scenario_, options);
  player_->bootDevice();
  processAlive_ = true;
  watchEngineStart();
  noteGapsOfTheTrack();
}

void DriveRunner::watchEngineStart() {
  // Noted as it happens: a bundle may start and stop the engine within one
  // second of the drive, between two of the runner's looks.
  enabledListener_ =
      gx::GXConfig::sharedInstance().onChange("enabled", [this](const platform::Dictionary& value) {
        engineStarted_ = engineStarted_ || (value.is_boolean() && value.get<bool>());
      });
}

void DriveRunner::startProcess(bool inBackground, bool byLocation) {
  std::optional<platform::Dictionary> launchOptions;
  if (inBackground || byLocation) {
    launchOptions = platform::Dictionary{{"location", byLocation}, {"background", inBackground}};
  }
  // The new process has a configuration of its own.
  watchEngineStart();
  rn::HostApplication::shared().relaunch(launchOptions);
  processAlive_ = true;
  letScriptCatchUp();
}

void DriveRunner::endProcess() {
  if (!processAlive_) {
    return;
  }
  noteEngineState();
  processAlive_ = false;
  rn::HostApplication::shared().setDelegate(nullptr);
  // A signal cuts the wait for the old process's work short, as every other
  // wait of the run.
  gx::GXLocationManager::endProcessForRelaunch([this] { return signalled(); });
  platform::MainLoop::shared().runUntilIdle();
}

bool DriveRunner::signalled() const {
  return signals_ != nullptr && signals_->count() >= stopAtSignal_;
}

int DriveRunner::probeUrl() {
  if (url_.empty()) {
    return 0;
  }
  // Any HTTP answer will do; only a server that cannot be reached is refused,
  // before anything is stored that could then never leave.
  platform::UrlRequest probe;
  probe.method = "HEAD";
  probe.url = url_;
  probe.timeoutSeconds = kUrlCheckSeconds;
  auto answer = std::make_shared<std::promise<platform::UrlReply>>();
  std::future<platform::UrlReply> replied = answer->get_future();
  auto& client = platform::HttpClient::shared();
  auto id =
      client.send(probe, [answer](const platform::UrlReply& reply) { answer->set_value(reply); });
  if (SignalPoll::waitFor(replied, *signals_) == SignalPoll::Outcome::Signalled) {
    client.cancel(id);
    say("Interrupted while checking --url " + gx::HttpUrl::redactedText(url_));
    return kSignalBase + signals_->signal();
  }
  platform::UrlReply reply = replied.get();
  if (!reply.hasReply()) {
    say("Cannot reach --url " + gx::HttpUrl::redactedText(url_) + ": " +
        (reply.error ? reply.error->message : std::string("no answer")));
    return kCannotStart;
  }
  return 0;
}

void DriveRunner::letScriptCatchUp() {
  if (!scriptStuck_) {
    settle(true, kCatchUpLimitSeconds);
  }
}

bool DriveRunner::settle(bool withScript, double limitSeconds) {
  auto delegate =
      std::dynamic_pointer_cast<rn::RCTAppDelegate>(rn::HostApplication::shared().delegate());
  auto bridge = withScript && delegate != nullptr ? delegate->bridge() : nullptr;
  auto scriptIdle = [&] { return bridge == nullptr || bridge->isIdle(); };
  auto& client = platform::HttpClient::shared();
  uploadWaitedFor_ = false;
  auto othersIdle = [&] {
    uploadWaitedFor_ = uploadWaitedFor_ || client.pending() > 0;
    return scriptIdle();
  };
  auto outcome = gx::GXBackgroundWork::settle(
      othersIdle, [this] { return signalled(); }, limitSeconds);
  if (outcome == gx::GXBackgroundWork::Outcome::TimedOut) {
    std::string after = " after " + std::to_string(static_cast<int>(limitSeconds)) + " s";
    if (!scriptIdle()) {
      // Each further second would wait as long again, for nothing.
      scriptStuck_ = true;
      printLine("The script does not return: it has not caught up with the drive" + after +
                "; ending the run");
    } else {
      printLine("The engine's uploads and background work have not finished" + after +
                "; driving on");
    }
  }
  return outcome == gx::GXBackgroundWork::Outcome::Settled;
}

void DriveRunner::drain() {
  for (int pass = 0; pass < 2 && processAlive_; ++pass) {
    letScriptCatchUp();
    settle(false, kDrainLimitSeconds);
  }
}

void DriveRunner::terminated() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // What the app set off before it ended (inserts the termination waited
  // for, an upload under way) finishes before the outputs are written; the
  // script has nothing left to do. After a signal that is bounded to a few
  // seconds, and a second signal ends it at once.
  endedBySignal_ = signals_ != nullptr ? signals_->signal() : 0;
  if (processAlive_) {
    if (endedBySignal_ != 0) {
      stopAtSignal_ = 2;
      settle(false, kAfterSignalSeconds);
    } else {
      settle(false, kDrainLimitSeconds);
    }
  }
}

double DriveRunner::simulatedElapsed() const {
  return platform::Clock::shared().now() - player_->startTime();
}

void DriveRunner::run(std::optional<double> runFor, platform::TerminationSignals& signals) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  signals_ = &signals;
  wallStart_ = std::chrono::steady_clock::now();
  player_->start();
  letScriptCatchUp();
  auto& world = SimWorld::shared();
  // The end of the drive, or --run-for when that comes first.
  double limit = player_->endTime() + kSettleSeconds;
  if (runFor) {
    limit = std::min(limit, player_->startTime() + *runFor);
  }
  runSeconds_ = limit - player_->startTime();
  while (!signals.requested() && !scriptStuck_) {
    double now = platform::Clock::shared().now();
    if (now >= limit) {
      if (runFor && limit < player_->endTime() + kSettleSeconds) {
        endedAtRunFor_ = *runFor;
      }
      break;
    }
    double next =
        std::min(std::floor(now - player_->startTime() + 1) + player_->startTime(), limit);
    player_->advanceTo(next);
    noteEngineState();
    if (world.lifecycle() == platform::sim::AppLifecycle::Terminated) {
      endProcess();
    } else {
      auto caughtUpFrom = std::chrono::steady_clock::now();
      letScriptCatchUp();
      if (uploadWaitedFor_) {
        notePaceOfTheServer(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - caughtUpFrom).count());
      }
    }
    if (std::isfinite(speed_) && !signals.requested()) {
      double due = simulatedElapsed() / speed_;
      double waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
      if (due > waited) {
        signals.waitFor(due - waited);
      }
    }
    showProgress(false);
  }
  // After a signal the drain comes after the termination sequence.
  if (!signals.requested()) {
    drain();
  }
  showProgress(true);
}

void DriveRunner::notePaceOfTheServer(double waitedSeconds) {
  // The app's own server answers at once; only a server of the user's can
  // hold the drive back.
  if (paceNoted_ || receiver_ != nullptr || waitedSeconds < kSlowServerSeconds) {
    return;
  }
  paceNoted_ = true;
  char waited[32];
  std::snprintf(waited, sizeof waited, "%.1f", waitedSeconds);
  printLine("--url " + gx::HttpUrl::redactedText(url_) +
            " is slow to answer: one second of the drive waited " + waited +
            " s for an upload, so the server sets the drive's pace");
}

void DriveRunner::noteGapsOfTheTrack() const {
  const platform::sim::GpxTrack& track = scenario_->track();
  size_t gaps = 0;
  double silent = 0;
  // Between the points of a segment or between two segments alike: the
  // device has no fixes there.
  for (const auto& outage : track.outages()) {
    if (outage.end - outage.start > platform::sim::GpxTrack::kLongestStepSeconds) {
      ++gaps;
      silent += outage.end - outage.start;
    }
  }
  if (gaps == 0) {
    return;
  }
  double span = track.endTime() - track.startTime();
  char share[32];
  std::snprintf(share, sizeof share, "%.0f", span > 0 ? silent / span * 100 : 0);
  say("The track has " + std::to_string(gaps) + (gaps == 1 ? " gap" : " gaps") + " of more than " +
      std::to_string(static_cast<int>(platform::sim::GpxTrack::kLongestStepSeconds)) +
      " s between its points or its segments (" + std::to_string(std::llround(silent)) + " s, " +
      share + " % of the drive): the device has no fixes there, as in an outage");
}

int DriveRunner::checkDrive() {
  double trackSeconds = scenario_->track().endTime() - scenario_->track().startTime();
  std::vector<int> late;
  for (const auto& event : scenario_->events().events()) {
    if (event.at > trackSeconds + kLatestEventSeconds) {
      late.push_back(event.line);
    }
  }
  if (!late.empty()) {
    std::string lines;
    for (int line : late) {
      lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    }
    say("Cannot drive: " + eventsFile_ +
        (late.size() == 1 ? ": the event at line " + lines + " comes"
                          : ": the events at lines " + lines + " come") +
        " more than a day after the track ends (" +
        std::to_string(static_cast<long long>(trackSeconds)) + " s)");
    return kBadInput;
  }
  if (!((scenario_->duration() + kSettleSeconds) / speed_ <= kLongestRunSeconds)) {
    char pace[32];
    std::snprintf(pace, sizeof pace, "%g", speed_);
    say(std::string("--speed ") + pace + " is too slow: the drive would take more than a year");
    return kBadInput;
  }
  return 0;
}

int DriveRunner::finish() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (lines_ != nullptr) {
    lines_->drain();
  }
  // Every post answered 200 is in what is read below: none is taken after.
  if (receiver_ != nullptr) {
    receiver_->stopTaking();
  }
  std::string uncounted;
  std::optional<StoredLocations> store = StoredLocations::read(uncounted);
  DriveReport::Totals totals = collectTotals(store);
  DriveReport::Findings findings;
  // A second signal ends the writing of the files as it ended the reading.
  printSummary(report_.finish(totals, findings, [this] { return signalled(); }));
  reportFiles(findings);
  for (const std::string& line : lossLines(findings)) {
    printLine(line);
  }
  for (const std::string& line : storeLines(store ? store->remaining() : std::optional<int64_t>(),
                                            findings.deliveredStillStored, uncounted)) {
    printLine(line);
  }
  platform::Console::shared().setSink(nullptr);
  if (lines_ != nullptr) {
    lines_->drain();
  }
  Outcome outcome;
  outcome.refused = findings.refused;
  outcome.lost = findings.lost;
  outcome.deleted = findings.deleted;
  if (store) {
    // Rows the server holds are delivered, whatever the store still says.
    outcome.remaining = store->remaining() - findings.deliveredStillStored;
  }
  outcome.unwritten = !findings.unwritten.empty();
  outcome.scriptStuck = scriptStuck_;
  outcome.signal = endedBySignal_;
  return exitStatus(outcome);
}

DriveReport::Totals DriveRunner::collectTotals(const std::optional<StoredLocations>& store) {
  DriveReport::Totals totals;
  totals.simulatedSeconds = simulatedElapsed();
  totals.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
  totals.fixesDelivered = player_->fixesFed();
  totals.trackMetres = scenario_->track().length();
  noteEngineState();
  totals.engineStarted = engineStarted_;
  totals.notStartedBecause = notStartedBecause();
  totals.betweenSegmentsMetres = scenario_->track().lengthBetweenSegments();
  totals.withoutFixes = withoutFixes();
  if (store) {
    totals.stillStored = store->remaining();
    totals.stillStoredUuids = store->uuids();
  }
  if (receiver_ != nullptr) {
    // However large the records, a signal that ends the run's waits ends
    // this one too: the summary's figures need only the uuids.
    totals.received = receiver_->received([this] { return signalled(); }, &totals.receivedCut);
  }
  return totals;
}

std::vector<std::pair<double, double>> DriveRunner::withoutFixes() const {
  // The track's own stretches are in its time; the drive's clock starts at
  // its first point.
  const double offset = player_->startTime() - scenario_->track().startTime();
  std::vector<std::pair<double, double>> stretches;
  for (const auto& outage : scenario_->track().outages()) {
    stretches.emplace_back(outage.start + offset, outage.end + offset);
  }
  for (const auto& event : scenario_->events().events()) {
    if (event.type == platform::sim::ScenarioEvent::Type::Outage) {
      stretches.emplace_back(player_->startTime() + event.at,
                             player_->startTime() + event.at + event.seconds);
    }
  }
  return stretches;
}

void DriveRunner::printSummary(const std::vector<std::string>& summary) {
  // Only the summary on stdout, so that it can be kept on its own.
  platform::MutexLock lock(outputMutex());
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }
  std::fflush(stderr);
  for (const auto& line : summary) {
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void DriveRunner::reportFiles(DriveReport::Findings& findings) {
  std::vector<std::string> names = {"events.jsonl"};
  if (receiver_ != nullptr) {
    names.insert(names.end(), {"received.geojson", "received.gpx", kReceivedDatabase});
  }
  // A file removed (or its folder) while the run wrote it was not written.
  std::vector<std::string> unwritten;
  for (const std::string& name : names) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(outDir_) / name, error) ||
        std::find(findings.unwritten.begin(), findings.unwritten.end(), name) !=
            findings.unwritten.end()) {
      unwritten.push_back(name);
    }
  }
  findings.unwritten = unwritten;
  std::erase_if(names, [&](const std::string& name) {
    return std::find(unwritten.begin(), unwritten.end(), name) != unwritten.end();
  });
  auto list = [](const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
      text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
  };
  if (!names.empty()) {
    printLine("Wrote " + (std::filesystem::path(outDir_) / list(names)).string());
  }
  if (!findings.unwritten.empty()) {
    printLine("Not written whole in " + outDir_ + ": " + list(findings.unwritten));
  }
  auto leftOut = [this](int64_t count, const std::string& why) {
    if (count > 0) {
      printLine(std::to_string(count) +
                (count == 1 ? " location the server received is left out of "
                              "received.geojson and received.gpx: its "
                            : " locations the server received are left out of "
                              "received.geojson and received.gpx: their ") +
                why);
    }
  };
  leftOut(findings.offTheGlobe, "coordinates are not degrees on the globe");
  leftOut(findings.withoutCoordinates, "record has no coordinates that can be read");
}

std::vector<std::string> DriveRunner::storeLines(std::optional<int64_t> remaining,
                                                 int64_t delivered, const std::string& uncounted) {
  if (!remaining) {
    return {"The engine's store cannot be counted (" + uncounted +
            "): what is left undelivered is not known"};
  }
  std::vector<std::string> lines;
  const int64_t undelivered = *remaining - delivered;
  if (undelivered > 0) {
    bool one = undelivered == 1;
    lines.push_back(std::to_string(undelivered) + (one ? " record is" : " records are") +
                    " still in the engine's store, undelivered; the next run over this data "
                    "folder uploads " +
                    (one ? "it" : "them"));
  }
  if (delivered > 0) {
    bool one = delivered == 1;
    lines.push_back(std::to_string(delivered) + (one ? " record is" : " records are") +
                    " delivered, but still in the engine's store: the next run over this data "
                    "folder sends " +
                    (one ? "it" : "them") + " again");
  }
  return lines;
}

std::vector<std::string> DriveRunner::lossLines(const DriveReport::Findings& findings) {
  std::vector<std::string> lines;
  auto lost = [&lines](int64_t count, const std::string& how) {
    if (count > 0) {
      lines.push_back(std::to_string(count) +
                      (count == 1 ? " location was lost: " : " locations were lost: ") + how);
    }
  };
  lost(findings.refused, "the engine's store refused them (" + findings.refusedReason + ")");
  lost(findings.deleted,
       "the engine's store deleted them undelivered, with no 2xx reply for them (by its age or "
       "count limit, or at the script's request)");
  lost(findings.lost,
       "the engine stored them, but they are neither at the server nor left in its store");
  return lines;
}

void DriveRunner::noteEngineState() {
  // Asked of the engine of this process when there is one: asking creates
  // none, so a bundle that never touches the engine makes none of its files.
  std::shared_ptr<gx::GXLocationManager> engine = gx::GXLocationManager::existing();
  engineStarted_ = engineStarted_ || (engine != nullptr && engine->enabled());
}

std::string DriveRunner::notStartedBecause() const {
  const std::string demo = "the demo bundle does: --bundle VelmoraDemo/demo.jsbundle";
  if (bundleFile_.empty()) {
    return "the sample bundle does not start the engine (" + demo + ")";
  }
  const std::string before = " before the bundle started the engine";
  if (scriptStuck_) {
    return "the script stopped returning" + before;
  }
  if (endedBySignal_ != 0) {
    return std::string(endedBySignal_ == SIGINT ? "SIGINT" : "SIGTERM") + " ended the run" + before;
  }
  if (endedAtRunFor_) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", *endedAtRunFor_);
    return std::string("the run ended at --run-for ") + seconds + before;
  }
  return "the bundle did not start the engine (" + demo + ")";
}

int DriveRunner::exitStatus(const Outcome& outcome) {
  if (outcome.refused > 0 || outcome.lost > 0 || outcome.deleted > 0 || !outcome.remaining) {
    return kLost;
  }
  if (outcome.unwritten) {
    return kUnwritten;
  }
  if (outcome.scriptStuck) {
    return kScriptStuck;
  }
  if (outcome.signal != 0) {
    return kSignalBase + outcome.signal;
  }
  return *outcome.remaining > 0 ? kUndelivered : 0;
}

void DriveRunner::removeEarlierOutputs() const {
  std::vector<std::string> names = DriveReport::fileNames();
  names.push_back(kReceivedDatabase);
  for (std::string& companion : platform::SqliteDatabase::companionFiles(kReceivedDatabase)) {
    names.push_back(std::move(companion));
  }
  for (const auto& name : names) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(outDir_) / name, ignored);
  }
}

void DriveRunner::printLine(const std::string& line) {
  platform::MutexLock lock(outputMutex());
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void DriveRunner::showProgress(bool force) {
  if (!terminal_) {
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!force && std::chrono::duration<double>(now - lastProgress_).count() < kProgressSeconds) {
    return;
  }
  lastProgress_ = now;
  auto minutes = [](double seconds) {
    auto total = static_cast<long long>(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
    return std::string(text);
  };
  platform::MutexLock lock(outputMutex());
  std::fprintf(stderr, "\r\033[K[drive] simulated %s of %s", minutes(simulatedElapsed()).c_str(),
               minutes(runSeconds_).c_str());
  std::fflush(stderr);
  progressShown_ = true;
}

}  // namespace velmora
