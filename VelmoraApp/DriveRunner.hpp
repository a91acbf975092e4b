#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/HostRunner.hpp"
#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "VelmoraApp/DataFolderLock.hpp"
#include "VelmoraApp/DriveReport.hpp"
#include "VelmoraApp/UploadReceiver.hpp"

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

  DriveRunner() = default;
  DriveRunner(const DriveRunner&) = delete;
  DriveRunner& operator=(const DriveRunner&) = delete;

  void addOptions(CLI::App& options) override;
  // Exit statuses besides 0 (and the application main's 1).
  static constexpr int kBadInput = rn::HostApplication::kUsageErrorStatus;
  static constexpr int kCannotStart = 3;
  static constexpr int kUndelivered = 4;

  // Reads the scenario, the bundle and the output folder, checks that --url
  // answers, takes the data folder, empties the output folder of an earlier
  // run's files, starts the receiving server and sets up the device. Each
  // failure prints one line and answers kBadInput (before anything is
  // written) or kCannotStart.
  int prepare() override;
  // Drives to the end of the drive (and a minute to settle) or to --run-for,
  // whichever comes first, or until a signal. Before the clock moves on, the
  // script and the engine's work off main catch up, so every reply comes at
  // the virtual moment it would on a device.
  void run(std::optional<double> runFor, platform::TerminationSignals& signals) override;
  void terminated() override;
  // Prints the summary on stdout and writes the files; answers 0, or
  // kUndelivered when records are left in the engine's store.
  int finish() override;

 private:
  // The process under the app ended: its script runtime and engine go.
  void endProcess();
  void startProcess(bool inBackground, bool byLocation);
  // Refuses events far past the track and a pace whose waits overflow;
  // answers 0 or kBadInput after one line.
  int checkDrive() const;
  // Lets the script and the work it set off catch up with the clock.
  void letScriptCatchUp();
  // Runs main until the engine's work off main (and the script's, when
  // `withScript`) is done, a signal came, or `limitSeconds` of real time
  // passed; answers true only in the first case.
  bool settle(bool withScript, double limitSeconds);
  // Uploads and background work that are under way finish.
  void drain();
  void printLine(const std::string& line);
  // Removes the files of an earlier run that this one writes, those only.
  void removeEarlierOutputs() const;
  void showProgress(bool force);
  double simulatedElapsed() const;

  std::string scenarioFile_;
  std::string eventsFile_;
  uint64_t seed_ = 1;
  std::string bundleFile_;
  std::string url_;
  double speed_ = 0;
  std::string outDir_ = "build/demo";

  std::optional<platform::sim::Scenario> scenario_;
  std::unique_ptr<platform::sim::ScenarioPlayer> player_;
  std::unique_ptr<DataFolderLock> dataLock_;
  int64_t storedBefore_ = 0;
  std::unique_ptr<UploadReceiver> receiver_;
  DriveReport report_;
  int process_ = 1;
  bool processAlive_ = false;
  bool terminal_ = false;
  std::chrono::steady_clock::time_point wallStart_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool progressShown_ = false;
  // Set for the run: a signal cuts every wait short.
  platform::TerminationSignals* signals_ = nullptr;
};

}  // namespace velmora
