#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/HostRunner.hpp"
#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "VelmoraDemo/DataFolderLock.hpp"
#include "VelmoraDemo/DriveReport.hpp"
#include "VelmoraDemo/LineQueue.hpp"
#include "VelmoraDemo/StoredLocations.hpp"
#include "VelmoraDemo/UploadReceiver.hpp"

namespace velmora {

// Runs the app on the simulated device through one recorded drive: the GPX
// track and timed device events of --scenario and --events (the shipped
// depot drive when none is given), with the noise of --seed, on the virtual
// clock, as fast as possible or at --speed simulated seconds per wall second.
// The engine uploads to --url, or to a receiving server on 127.0.0.1 that the
// runner starts for the run, keeping what it receives in SQLite in --out.
// When the device terminates the app and starts it again (after a region
// exit, say), the script bundle starts again in a new process, the engine
// reading its state back from its files. At the end it prints a summary and
// writes the received locations and the event log to --out.
//
// The app's data folder is the platform's ($TRAILKEEP_HOME), so a second run
// over the same folder finds what the first one stored. Owned by the
// application main for the process; main thread.
class DriveRunner : public rn::HostRunner {
 public:
  // The receiving server's file in the output folder.
  static constexpr const char* kReceivedDatabase = "received.sqlite";

  // `moduleName` is the component the bundle must register to start the
  // app (the host's delegate names it); `version` is what --version prints.
  DriveRunner(std::string moduleName, std::string version);
  DriveRunner(const DriveRunner&) = delete;
  DriveRunner& operator=(const DriveRunner&) = delete;

  Options options() override;
  // Exit statuses besides 0 (and the application main's 1). When more than
  // one applies, the first of kLost, kUnwritten, kScriptStuck, the signal's
  // (128 + its number) and kUndelivered is answered.
  static constexpr int kBadInput = rn::HostApplication::kUsageErrorStatus;
  static constexpr int kCannotStart = 3;
  static constexpr int kUndelivered = 4;
  // Locations the engine meant to store were lost (its store refused them,
  // deleted them without a 2xx reply for them, or they are neither at the
  // server nor in the store), or the store could not be counted.
  static constexpr int kLost = 5;
  // An output file was not written whole.
  static constexpr int kUnwritten = 6;
  // The script stopped returning, and the run ended there.
  static constexpr int kScriptStuck = 7;
  // Added to the number of the signal that ended the run, as shells do.
  static constexpr int kSignalBase = 128;

  // How a run ended, for its exit status.
  struct Outcome {
    int64_t refused = 0;
    int64_t lost = 0;
    int64_t deleted = 0;
    // None when the store could not be counted.
    std::optional<int64_t> remaining;
    bool unwritten = false;
    bool scriptStuck = false;
    // The signal that ended the run, or 0.
    int signal = 0;
  };
  // The exit status of a run that ended so: the first that applies of
  // kLost, kUnwritten, kScriptStuck, the signal's, kUndelivered, else 0.
  static int exitStatus(const Outcome& outcome);
  // A line for each kind of location the run lost, none when it lost none.
  static std::vector<std::string> lossLines(const DriveReport::Findings& findings);
  // The lines on what is left in the engine's store: `remaining` rows (none
  // when it could not be counted, for `uncounted`), `delivered` of them
  // received by the app's own server all the same.
  static std::vector<std::string> storeLines(std::optional<int64_t> remaining, int64_t delivered,
                                             const std::string& uncounted);

  // Reads the scenario, the bundle and the output folder, checks that --url
  // answers, takes the data folder and the output folder, empties the output
  // folder of an earlier run's files, starts the receiving server and sets
  // up the device. Each failure prints one line and answers kBadInput
  // (before anything is written) or kCannotStart; a signal during a wait
  // here answers 128 + its number.
  int prepare(platform::TerminationSignals& signals) override;
  // Drives to the end of the drive (and a minute to settle) or to --run-for,
  // whichever comes first, or until a signal. Before the clock moves on, the
  // script and the engine's work off main catch up, so every reply comes at
  // the virtual moment it would on a device.
  void run(std::optional<double> runFor, platform::TerminationSignals& signals) override;
  void terminated() override;
  // Stops the receiving server taking posts, then prints the summary on
  // stdout and writes the files, with a line of its own for each thing that
  // went wrong; a second signal ends the writing. Answers the run's exit
  // status.
  int finish() override;

 private:
  // Keeps the lines of every thread (the console's, the progress line, the
  // summary) whole on the terminal, for the process.
  static platform::Mutex& outputMutex();
  // The process under the app ended: its script runtime and engine go.
  void endProcess();
  void startProcess(bool inBackground, bool byLocation);
  // The steps of `prepare`, in its order; each answers 0, or the status to
  // exit with after its one line.
  int checkInputFiles();
  int loadScenario();
  // Refuses events far past the track and a pace whose waits overflow.
  int checkDrive();
  int checkBundle();
  int checkFolders();
  int takeFolders();
  int startServer();
  void setUpDevice();
  // Notes the engine's start in the configuration of the process under way.
  void watchEngineStart();
  // The steps of `finish`.
  DriveReport::Totals collectTotals(const std::optional<StoredLocations>& store);
  // Where the device had no fixes: the track's gaps and the outage events,
  // in seconds since 1970.
  std::vector<std::pair<double, double>> withoutFixes() const;
  void printSummary(const std::vector<std::string>& summary) EXCLUDES(outputMutex());
  // Names the files written and those not written whole (a file no longer at
  // its path among them, noted in `findings`), and the records left out.
  void reportFiles(DriveReport::Findings& findings);
  // Lets the script and the work it set off catch up with the clock; after
  // the first time it does not, the script counts as stuck.
  void letScriptCatchUp();
  // Says once that the track has stretches with no fixes of their own
  // making, and how much of the drive they take.
  void noteGapsOfTheTrack() const;
  // Says once that --url answers so slowly that it sets the drive's pace,
  // after one second of the drive waited `waitedSeconds` for an upload.
  void notePaceOfTheServer(double waitedSeconds);
  // Runs main until the engine's work off main (and the script's, when
  // `withScript`) is done, the signals counted reach `stopAtSignal_`, or
  // `limitSeconds` of real time passed; answers true only in the first case.
  bool settle(bool withScript, double limitSeconds);
  // The signals counted reached `stopAtSignal_`: the wait under way ends.
  bool signalled() const;
  // Checks that --url answers; 0 or the status to exit with.
  int probeUrl();
  // Uploads and background work that are under way finish.
  void drain();
  // Asks the engine of this process, when there is one, whether it tracks.
  void noteEngineState();
  // Why the engine never started, for the summary.
  std::string notStartedBecause() const;
  // Any thread: the console's lines come through here.
  void printLine(const std::string& line) EXCLUDES(outputMutex());
  // Removes the files of an earlier run that this one writes, those only.
  void removeEarlierOutputs() const;
  void showProgress(bool force);
  double simulatedElapsed() const;

  const std::string moduleName_;
  const std::string version_;
  std::string scenarioFile_;
  std::string eventsFile_;
  uint64_t seed_ = 1;
  std::string bundleFile_;
  std::string url_;
  // Simulated seconds per wall second; infinite, as fast as possible, unless
  // --speed is given.
  double speed_ = std::numeric_limits<double>::infinity();
  std::string outDir_ = "build/demo";

  std::optional<platform::sim::Scenario> scenario_;
  std::unique_ptr<platform::sim::ScenarioPlayer> player_;
  std::unique_ptr<DataFolderLock> dataLock_;
  std::unique_ptr<DataFolderLock> outLock_;
  std::unique_ptr<UploadReceiver> receiver_;
  DriveReport report_;
  int process_ = 1;
  bool processAlive_ = false;
  bool terminal_ = false;
  std::chrono::steady_clock::time_point wallStart_;
  std::chrono::steady_clock::time_point lastProgress_;
  // Simulated seconds the run goes on for: the drive and its settling, or
  // --run-for.
  double runSeconds_ = 0;
  bool progressShown_ GUARDED_BY(outputMutex()) = false;
  // Set for the run: a signal cuts every wait short; after the first one,
  // the drain of what it let finish stops at the second.
  platform::TerminationSignals* signals_ = nullptr;
  int stopAtSignal_ = 1;
  // The signal that ended the run, or 0.
  int endedBySignal_ = 0;
  bool scriptStuck_ = false;
  // Whether the last wait of `settle` saw an upload under way.
  bool uploadWaitedFor_ = false;
  bool paceNoted_ = false;
  // The engine said at some look, or its configuration as it changed, that
  // it was tracking.
  bool engineStarted_ = false;
  std::shared_ptr<std::function<void(const platform::Dictionary&)>> enabledListener_;
  std::unique_ptr<LineQueue> lines_;
  // The run ended at --run-for, before the end of its drive.
  std::optional<double> endedAtRunFor_;
};

}  // namespace velmora
