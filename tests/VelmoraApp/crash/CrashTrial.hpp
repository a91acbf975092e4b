#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace velmora::testing {

// One crash-recovery trial of the app: it drives the app's process over a
// replayed drive, uploading to a server of the trial's own on 127.0.0.1,
// kills it with SIGKILL at a moment drawn from the seed, then starts it again
// on the same files and lets that run finish. What the stores, the server and
// the process's output then show is checked against what the killed process
// reported. Owns its folders and server; one thread.
//
// "Reported as stored" is the engine's "INSERT: <uuid>" line: it is logged
// only after the row's insert has committed, and reaches the system log
// (the process's standard error, which the trial reads through a pipe, so a
// kill loses none of it) before the call returns; the log database's copy of
// the same line is taken as well, though its saves lag behind.
class CrashTrial {
 public:
  struct Options {
    uint64_t seed = 1;
    std::filesystem::path executable;
    std::filesystem::path bundle;
    // Real seconds a run may take before it counts as hung; only a stuck
    // process ever gets near it.
    double hangLimitSeconds = 180;
  };

  struct Result {
    // Where the kill was aimed, e.g. "the 312th stored fix + 7 ms".
    std::string killPoint;
    // False when the drive ended before the kill moment came.
    bool killed = false;
    // Rows were locked by an upload under way at the kill.
    bool midUpload = false;
    size_t reportedStored = 0;
    size_t lockedAtKill = 0;
    // Records the server received more than once.
    size_t duplicates = 0;
    size_t received = 0;
    std::vector<std::string> failures;
  };

  explicit CrashTrial(Options options);
  CrashTrial(const CrashTrial&) = delete;
  CrashTrial& operator=(const CrashTrial&) = delete;

  Result run();

 private:
  Options options_;
};

}  // namespace velmora::testing
