#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "VelmoraDemo/UploadReceiver.hpp"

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
    // Along the track's segments, and from each segment to the next.
    double trackMetres = 0;
    double betweenSegmentsMetres = 0;
    // The rows left in the engine's store at the end and their uuids; none
    // when the store could not be counted.
    std::optional<int64_t> stillStored;
    std::set<std::string> stillStoredUuids;
    // None when the uploads went to a server of someone else's.
    std::optional<std::vector<UploadReceiver::Received>> received;
    // A signal ended the reading of the received records: their files are
    // not whole.
    bool receivedCut = false;
    // Where the device had no fixes (reception lost), as [start, end] in
    // seconds since 1970: the received track breaks only at those longer
    // than a minute, and where a new process began.
    std::vector<std::pair<double, double>> withoutFixes;
    // Whether the engine said it was tracking at some moment of the run, and
    // why it never was, when it never was.
    bool engineStarted = false;
    std::string notStartedBecause;
  };

  // What the summary found wrong with the run, each with its own line.
  struct Findings {
    // Locations the engine's store refused, and its first reason.
    int64_t refused = 0;
    std::string refusedReason;
    // Locations the store committed that are neither at the server nor left
    // in the store (known only with the app's own server).
    int64_t lost = 0;
    // Locations the engine's store deleted without an upload's 2xx reply for
    // them (its age or count limit, the script), whoever the server is; with
    // the app's own server, less those it received all the same.
    int64_t deleted = 0;
    // Output files not written whole.
    std::vector<std::string> unwritten;
    // Received locations left out of the files: their coordinates are not
    // degrees on the globe.
    int64_t offTheGlobe = 0;
    // Received records left out of the files for want of coordinates that
    // can be read (a record that is no object, or without numbers for them).
    int64_t withoutCoordinates = 0;
    // Rows left in the engine's store that the app's own server received
    // all the same (their deletion failed): the next run sends them again.
    int64_t deliveredStillStored = 0;
  };

  // The bundle writes each event on the console as "event <name> <json>".
  static constexpr const char* kEventPrefix = "event ";

  // Answers false with `error` set when "events.jsonl" cannot be created.
  bool open(const std::filesystem::path& outDir, std::string& error);

  // What a console line was to the report.
  enum class Line {
    NotAnEvent,
    Event,
    // An event line whose JSON nests deeper than `platform::kMaxNesting`:
    // left out of the log and the figures.
    TooDeep,
  };
  // Takes the line when it is an event line, at simulated time `at`, in
  // process number `process` of the run. A line whose fields have the wrong
  // kinds is kept in the log and left out of the figures they feed.
  Line takeLine(const std::string& line, double at, int process);

  // Takes one insert the engine's store was asked for, in process number
  // `process` of the run: the locations it meant to store are those the
  // summary holds against the server.
  void takeInsert(const std::string& uuid, bool stored, const std::string& reason, int process = 1);
  // Takes rows the engine's store deleted: `delivered` when an upload's 2xx
  // reply took them.
  void takeRemoval(const std::vector<std::string>& uuids, bool delivered);

  // The summary lines; also writes the received locations' files and
  // closes the event log, noting in `findings` what went wrong. `stop` is
  // asked while the files are written: once it answers true, the files not
  // yet whole are left so and named in `findings`.
  std::vector<std::string> finish(const Totals& totals, Findings& findings,
                                  const std::function<bool()>& stop = {});

  // Every file the report writes in the output folder.
  static const std::vector<std::string>& fileNames();

 private:
  struct Event {
    std::string name;
    // Only the members the summary reads (see EventLineReader).
    platform::Dictionary data;
    double at = 0;
    int process = 0;
  };
  // Answers the names of the files not written whole, and counts in
  // `offTheGlobe` the locations left out of them.
  std::vector<std::string> writeReceived(const Totals& totals, Findings& findings,
                                         const std::function<bool()>& stop) const REQUIRES(mutex_);
  // The summary's figures of the events the script's lines told.
  std::vector<std::string> scriptLines(const Totals& totals) const REQUIRES(mutex_);
  // What the app's own server received, against what the engine stored.
  std::vector<std::string> serverLines(const Totals& totals, Findings& findings,
                                       const std::function<bool()>& stop) const REQUIRES(mutex_);

  std::filesystem::path outDir_ GUARDED_BY(mutex_);
  platform::Mutex mutex_;
  std::ofstream log_ GUARDED_BY(mutex_);
  bool logFailed_ GUARDED_BY(mutex_) = false;
  std::vector<Event> events_ GUARDED_BY(mutex_);
  std::set<std::string> meantToStore_ GUARDED_BY(mutex_);
  std::set<std::string> committed_ GUARDED_BY(mutex_);
  // Rows deleted from the store with no 2xx reply for them, in order.
  std::vector<std::string> removedUndelivered_ GUARDED_BY(mutex_);
  // The process that stored each committed location.
  std::map<std::string, int> processOf_ GUARDED_BY(mutex_);
  int64_t refused_ GUARDED_BY(mutex_) = 0;
  std::string refusedReason_ GUARDED_BY(mutex_);
};

}  // namespace velmora
