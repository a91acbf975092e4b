#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "VelmoraApp/UploadReceiver.hpp"

namespace velmora {

// What one run of the app saw, for its summary and its files: every script
// event the bundle logged (in every process of the run), written as it comes
// to "events.jsonl" in the output folder, and at the end the locations the
// server received as "received.geojson" and "received.gpx". The summary's
// times are the records' own (UTC), so identical runs give identical
// summaries. Owned by the drive runner; safe from any thread.
class DriveReport {
 public:
  // The figures the host adds to what the events tell.
  struct Totals {
    double simulatedSeconds = 0;
    double wallSeconds = 0;
    size_t fixesDelivered = 0;
    double trackMetres = 0;
    // Rows the engine's store committed during the run, and the rows left
    // in it at the end.
    int64_t storedThisRun = 0;
    int64_t stillStored = 0;
    // None when the uploads went to a server of someone else's.
    std::optional<std::vector<UploadReceiver::Received>> received;
  };

  // The bundle writes each event on the console as "event <name> <json>".
  static constexpr const char* kEventPrefix = "event ";

  // Answers false with `error` set when "events.jsonl" cannot be created.
  bool open(const std::filesystem::path& outDir, std::string& error);

  // Takes the line when it is an event line (answers true), at simulated
  // time `at`, in process number `process` of the run.
  bool takeLine(const std::string& line, double at, int process);

  // The summary lines; also writes the received locations' files.
  std::vector<std::string> finish(const Totals& totals);

  // Every file the report writes in the output folder.
  static const std::vector<std::string>& fileNames();

 private:
  struct Event {
    std::string name;
    platform::Dictionary data;
    double at = 0;
    int process = 0;
  };
  void writeReceived(const std::vector<UploadReceiver::Received>& received) const;

  std::filesystem::path outDir_;
  std::mutex mutex_;
  std::ofstream log_;
  std::vector<Event> events_;
};

}  // namespace velmora
