/*
 * Runs one crash-recovery trial. It launches the app against a local HTTP server and kills it with
 * SIGKILL at a moment drawn from the seed. It then checks the files the killed process left and
 * relaunches the app on the same home folder for a fixed simulated span. Finally it compares the
 * fixes reported stored with what the store still holds and what the server received. A Progress
 * object is shared by the child's output reader, the server handler and the trial thread: it
 * counts stored fixes and uploads, and KillPlan waits on it for the kill moment. Every check
 * appends to the result's failures instead of stopping the trial.
 */
#include "tests/VelmoraApp/crash/CrashTrial.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXDBLogger.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/TempDir.hpp"

namespace velmora::testing {

namespace {

namespace fs = std::filesystem;

// The engine prints this marker after a committed insert, with the row's uuid right after it.
constexpr const char* kInsertMarker = "INSERT: ";
// A UUID in its usual text form is 36 characters long.
constexpr size_t kUuidLength = 36;
// What the trial bundle configures; the stored configuration must say the same.
constexpr const char* kAccessToken = "crash-trial-access-token";
constexpr const char* kRefreshToken = "crash-trial-refresh-token";
constexpr int64_t kMaxBatchSize = 5;
constexpr double kDistanceFilter = 10;
// Simulated seconds the relaunch drives: long enough for the backlog the
// killed process left to go out while the device is still online.
constexpr const char* kRelaunchRunFor = "900";
// The drive stores about 970 fixes in about 280 uploads; the kill aims below
// both, so that it lands inside the drive.
constexpr int kMaxStoredTarget = 800;
constexpr int kMaxUploadTarget = 220;
// The upper bounds of a kill timed from launch, and of the random delay added after an observed
// step.
constexpr double kMaxLaunchMomentSeconds = 1.5;
constexpr int kMaxJitterMilliseconds = 15;

// Where the app's files are under its home folder.
struct AppFiles {
  fs::path engine;
  fs::path defaults;
  fs::path keychain;

  // Only builds the paths under the home folder; nothing is created or checked here.
  explicit AppFiles(const fs::path& home)
      : engine(home / "Library" / "Application Support" / gx::GXLog::kEngineFolderName),
        defaults(home / "Library" / "Preferences" / "defaults.cbor"),
        keychain(home / "Keychain" / "keychain.cbor") {}
  fs::path locations() const { return engine / gx::DatabaseQueue::kDatabaseFileName; }
  fs::path log() const { return engine / gx::GXDBLogger::kFileName; }
};

// What the running process has shown so far; filled on the reader and server
// threads.
struct Progress {
  // Guards every field below. The output-reader and server threads change the fields only through
  // notify.
  std::mutex mutex;
  std::condition_variable changed;
  size_t stored = 0;
  size_t uploads = 0;
  bool ended = false;
  // Distinct uuids seen in INSERT lines; the trial moves them out after the kill so the relaunch's
  // can be gathered on their own.
  std::set<std::string> reported;

  // Applies the change under the mutex, then wakes every waiter after the lock is released.
  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Takes the 36 characters right after the marker, wherever the marker is in the line. When the
// line ends sooner, substr returns fewer characters and nothing is returned.
std::optional<std::string> insertedUuid(const std::string& line) {
  auto at = line.find(kInsertMarker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string uuid = line.substr(at + std::char_traits<char>::length(kInsertMarker), kUuidLength);
  if (uuid.size() != kUuidLength) {
    return std::nullopt;
  }
  return uuid;
}

// 11 to 13 take th whatever their last digit: 111 gives 111th and 112 gives 112th, while 21 gives
// 21st and 102 gives 102nd.
std::string ordinal(int n) {
  int tens = n % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : n % 10 == 1              ? "st"
                       : n % 10 == 2              ? "nd"
                       : n % 10 == 3              ? "rd"
                                                  : "th";
  return std::to_string(n) + suffix;
}

// The moment of the kill, from the seed: a moment after launch, or just after
// the n-th stored fix or the n-th upload's arrival at the server.
struct KillPlan {
  enum class Kind { AfterLaunch, AfterStored, AfterUpload } kind = Kind::AfterLaunch;
  double seconds = 0;
  size_t count = 0;
  int jitterMilliseconds = 0;

  // Every plan draws all four values from one generator seeded with the trial seed, in this fixed
  // order, even the values its kind does not use. So a seed gives the same plan under the same
  // standard library.
  explicit KillPlan(uint64_t seed) {
    std::mt19937_64 random(seed);
    kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, 2)(random));
    seconds = std::uniform_real_distribution<double>(0, kMaxLaunchMomentSeconds)(random);
    // count is in 1..800 for a kill after a stored fix, and 1..220 for the other kinds, including
    // a launch kill that ignores it.
    count = static_cast<size_t>(std::uniform_int_distribution<int>(
        1, kind == Kind::AfterStored ? kMaxStoredTarget : kMaxUploadTarget)(random));
    jitterMilliseconds = std::uniform_int_distribution<int>(0, kMaxJitterMilliseconds)(random);
  }

  std::string describe() const {
    switch (kind) {
      case Kind::AfterLaunch:
        // Truncated to whole milliseconds, e.g. 0.7349 s reads as 734 ms.
        return std::to_string(static_cast<int>(seconds * 1000)) + " ms after launch";
      case Kind::AfterStored:
        return "the " + ordinal(static_cast<int>(count)) + " stored fix + " +
               std::to_string(jitterMilliseconds) + " ms";
      case Kind::AfterUpload:
        return "the " + ordinal(static_cast<int>(count)) + " upload's arrival + " +
               std::to_string(jitterMilliseconds) + " ms";
    }
    return "";
  }

  // Waits for the moment; false when the process ended first.
  bool waitFor(Progress& progress, double limitSeconds) const {
    std::unique_lock lock(progress.mutex);
    if (kind == Kind::AfterLaunch) {
      // For a launch kill the wait is just the drawn seconds. wait_for returns true only when the
      // process ended first, so the negation means the kill is still due.
      return !progress.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return progress.ended; });
    }
    // The predicate is checked before sleeping and on each wake, so a count already reached
    // returns at once; reached is false only when limitSeconds ran out.
    bool reached =
        progress.changed.wait_for(lock, std::chrono::duration<double>(limitSeconds), [&] {
          return progress.ended ||
                 (kind == Kind::AfterStored ? progress.stored : progress.uploads) >= count;
        });
    // A process that ended by the time the count was reached also means no kill.
    if (!reached || progress.ended) {
      return false;
    }
    // Unlocked before the jitter sleep so the reader and server threads can go on counting
    // meanwhile.
    lock.unlock();
    // The jitter moves the kill off the exact step that was observed, into
    // whatever the process does next.
    std::this_thread::sleep_for(std::chrono::milliseconds(jitterMilliseconds));
    return true;
  }
};

void checkIntegrity(const fs::path& file, const std::string& when,
                    std::vector<std::string>& failures) {
  // A missing file is not a failure; a kill before the database was created leaves none.
  if (!fs::exists(file)) {
    return;
  }
  platform::SqliteDatabase db(file.string());
  if (!db.open()) {
    failures.push_back(when + ": " + file.filename().string() + " does not open");
    return;
  }
  // SQLite's integrity_check answers a single row reading ok for a sound file; only the first
  // column of the first row is read.
  auto rows = db.executeQuery("PRAGMA integrity_check");
  std::string verdict;
  if (!rows.empty() && rows.front().is_object() && !rows.front().empty()) {
    verdict = rows.front().begin()->is_string() ? rows.front().begin()->get<std::string>() : "";
  }
  // When no string verdict came back, the database's last error message stands in for it in the
  // failure.
  if (verdict != "ok") {
    failures.push_back(when + ": " + file.filename().string() + " fails integrity_check: " +
                       (verdict.empty() ? db.lastErrorMessage() : verdict));
  }
}

// uuid -> locked, for every stored location row.
std::map<std::string, bool> storedRows(const AppFiles& files) {
  // A missing file, or one that does not open, yields an empty map. Rows without a uuid all land
  // under the empty key.
  std::map<std::string, bool> rows;
  if (!fs::exists(files.locations())) {
    return rows;
  }
  platform::SqliteDatabase db(files.locations().string());
  if (db.open()) {
    for (const auto& row : db.executeQuery("SELECT uuid, locked FROM locations")) {
      rows[row.value("uuid", "")] = row.value("locked", 0) != 0;
    }
  }
  return rows;
}

// Finds the marker in the log database's messages with LIKE, so that inserts the database kept but
// the output reader never saw are added.
std::set<std::string> loggedInserts(const AppFiles& files) {
  std::set<std::string> uuids;
  if (!fs::exists(files.log())) {
    return uuids;
  }
  platform::SqliteDatabase db(files.log().string());
  if (db.open()) {
    for (const auto& row : db.executeQuery("SELECT message FROM logs WHERE message LIKE ?",
                                           {std::string("%") + kInsertMarker + "%"})) {
      if (auto uuid = insertedUuid(row.value("message", ""))) {
        uuids.insert(*uuid);
      }
    }
  }
  return uuids;
}

// The stored configuration and tokens, as the next process reads them. With
// `required` they must be there; otherwise (a kill before the first write
// reached disk) they may be missing, but what is there must be whole and
// right.
void checkSettings(const AppFiles& files, const std::string& url, bool required,
                   const std::string& when, std::vector<std::string>& failures) {
  auto fail = [&](const std::string& what) { failures.push_back(when + ": " + what); };
  std::optional<platform::Dictionary> archive;
  {
    platform::UserDefaults defaults(files.defaults);
    if (auto data = defaults.dataForKey(gx::GXConfig::kArchiveKey)) {
      // The result is judged by is_object below, so an archive that does not read back as an
      // object is reported rather than used.
      archive = platform::Dictionary::parse(data->begin(), data->end(), nullptr, false);
    }
  }
  platform::Keychain keychain(files.keychain);
  const std::string prefix = std::string(gx::GXConfig::kKeychainPrefix) + "authorization.";
  auto access = keychain.get(prefix + "accessToken");
  auto refresh = keychain.get(prefix + "refreshToken");

  // Three cases: no archive (a failure only when required), an archive that is not an object, or
  // an object whose fields are compared.
  if (!archive) {
    if (required) {
      fail("no stored configuration");
    }
  } else if (!archive->is_object()) {
    fail("the stored configuration does not read back");
  } else {
    if (archive->value("url", "") != url) {
      fail("stored url is \"" + archive->value("url", "") + "\"");
    }
    // A missing key takes a default that never matches the set value, e.g. a missing maxBatchSize
    // reads as 0, not 5, and so fails.
    if (!archive->value("autoSync", false) || !archive->value("batchSync", false) ||
        archive->value("maxBatchSize", int64_t{0}) != kMaxBatchSize ||
        archive->value("distanceFilter", 0.0) != kDistanceFilter) {
      fail("stored configuration differs from the one set: " + archive->dump());
    }
  }
  // The tokens are written through before the configuration is written
  // behind: with a stored configuration they must be there.
  if (!access && (required || archive)) {
    fail("no stored access token");
  } else if (access && *access != kAccessToken) {
    fail("the stored access token changed");
  }
  if (!refresh && (required || archive)) {
    fail("no stored refresh token");
  } else if (refresh && *refresh != kRefreshToken) {
    fail("the stored refresh token changed");
  }
}

// uuid -> the launches (1 or 2) whose uploads carried it, once per upload.
// The first `firstLaunchRequests` requests came while the first launch ran.
std::map<std::string, std::vector<int>> receivedRecords(const testsupport::LocalHttpServer& server,
                                                        size_t firstLaunchRequests,
                                                        std::vector<std::string>& failures) {
  std::map<std::string, std::vector<int>> received;
  // Requests are indexed by arrival, so an index below firstLaunchRequests means the first launch
  // sent it.
  auto requests = server.requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    // Only POSTs carry uploads; other methods are skipped here, as in the upload count.
    if (request.method != "POST") {
      continue;
    }
    auto body = platform::Dictionary::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("location")) {
      // Only the first 200 characters of the bad body go into the message.
      failures.push_back("an upload without location records: " + request.body.substr(0, 200));
      continue;
    }
    const auto& posted = body["location"];
    // A body whose location is a single object is treated as a one-element array.
    auto records = posted.is_array() ? posted : platform::Dictionary::array({posted});
    for (const auto& record : records) {
      // A record that is not an object is filed under the empty uuid.
      received[record.is_object() ? record.value("uuid", "") : ""].push_back(
          i < firstLaunchRequests ? 1 : 2);
    }
  }
  return received;
}

}  // namespace

CrashTrial::CrashTrial(Options options) : options_(std::move(options)) {}

CrashTrial::Result CrashTrial::run() {
  Result result;
  testsupport::TempDir dir;
  const fs::path home = dir / "home";
  const AppFiles files(home);
  testsupport::LocalHttpServer server;
  Progress progress;
  // Every request gets a 200 reply with an empty JSON object unless the handler returns a reply of
  // its own.
  server.setDefaultReply({200, {}, "{}", "application/json"});
  // Runs on the server's thread; it only counts POSTs and returns no reply, so the default one is
  // sent.
  server.setHandler([&progress](const testsupport::RecordedRequest& request) {
    if (request.method == "POST") {
      progress.notify([&] { ++progress.uploads; });
    }
    return std::optional<testsupport::ScriptedReply>();
  });
  const std::string url = server.url("/locations");
  // Both launches share the bundle, url, seed and home; only the output folder differs.
  auto arguments = [&](const std::string& out) {
    return std::vector<std::string>{
        options_.executable.string(),  "--bundle", options_.bundle.string(), "--url", url, "--seed",
        std::to_string(options_.seed), "--out",    (dir / out).string()};
  };
  const std::map<std::string, std::string> environment = {{"TRAILKEEP_HOME", home.string()}};
  // Called for each line of the child's output on its reader thread. stored grows with every
  // INSERT line, repeats included, while reported keeps distinct uuids.
  auto onLine = [&progress](const std::string& line) {
    if (auto uuid = insertedUuid(line)) {
      progress.notify([&] {
        ++progress.stored;
        progress.reported.insert(*uuid);
      });
    }
  };
  // Marks the process as ended, so a wait in KillPlan stops early.
  auto onClosed = [&progress] { progress.notify([&] { progress.ended = true; }); };

  // The launch that is killed.
  KillPlan plan(options_.seed);
  result.killPoint = plan.describe();
  std::string firstOutput;
  {
    testsupport::ChildProcess app(arguments("out1"), environment, onLine, onClosed);
    // The kill happens only if the moment came. Otherwise the first launch runs to its own end,
    // bounded by the hang limit.
    if (plan.waitFor(progress, options_.hangLimitSeconds)) {
      app.kill(SIGKILL);
    }
    // After the kill, this wait reaps the process.
    auto exit = app.wait(options_.hangLimitSeconds);
    firstOutput = app.output();
    if (!exit) {
      result.failures.push_back("the first launch hung");
    } else if (exit->signal == SIGKILL) {
      result.killed = true;
    } else if (exit->status != 0) {
      result.failures.push_back("the first launch failed with status " +
                                std::to_string(exit->status.value_or(-1)));
    }
  }

  // What the killed process left behind, before anything reads it again.
  checkIntegrity(files.locations(), "after the kill", result.failures);
  checkIntegrity(files.log(), "after the kill", result.failures);
  // Settings are not required yet: the kill may have come before the first write reached disk.
  checkSettings(files, url, false, "after the kill", result.failures);
  std::set<std::string> reported;
  std::set<std::string> inFlight;
  {
    // The relaunch reports into the same Progress. So the first launch's uuids are moved out, and
    // the ended flag onClosed set is cleared.
    std::lock_guard lock(progress.mutex);
    reported = progress.reported;
    progress.reported.clear();
    progress.ended = false;
  }
  for (const auto& uuid : loggedInserts(files)) {
    reported.insert(uuid);
  }
  // Rows still locked at the kill belonged to an upload that had not finished. These are the only
  // rows the relaunch may send a second time.
  for (const auto& [uuid, locked] : storedRows(files)) {
    if (locked) {
      inFlight.insert(uuid);
    }
  }
  // The request count taken here splits the server's record of requests between the two launches.
  const size_t firstLaunchRequests = server.requestCount();
  result.reportedStored = reported.size();
  result.lockedAtKill = inFlight.size();
  result.midUpload = !inFlight.empty();

  // The relaunch on the same files, run to its end.
  std::string secondOutput;
  {
    auto relaunch = arguments("out2");
    // Only the relaunch gets --run-for, so it ends by itself after kRelaunchRunFor simulated
    // seconds.
    relaunch.push_back("--run-for");
    relaunch.push_back(kRelaunchRunFor);
    testsupport::ChildProcess app(relaunch, environment, onLine, onClosed);
    auto exit = app.wait(options_.hangLimitSeconds);
    secondOutput = app.output();
    if (!exit) {
      result.failures.push_back("the relaunch hung");
    } else if (exit->status != 0) {
      result.failures.push_back("the relaunch ended with " +
                                (exit->signal ? "signal " + std::to_string(*exit->signal)
                                              : "status " + std::to_string(*exit->status)));
    }
  }

  checkIntegrity(files.locations(), "after the relaunch", result.failures);
  checkIntegrity(files.log(), "after the relaunch", result.failures);
  // Now the settings are required: after the relaunch they must be stored.
  checkSettings(files, url, true, "after the relaunch", result.failures);
  {
    std::lock_guard lock(progress.mutex);
    // Adds the relaunch's INSERT lines, so a fix it stored and then lost counts too.
    reported.insert(progress.reported.begin(), progress.reported.end());
  }
  auto stored = storedRows(files);
  auto received = receivedRecords(server, firstLaunchRequests, result.failures);
  for (const auto& [uuid, locked] : stored) {
    if (locked) {
      result.failures.push_back("row " + uuid + " is still locked after the relaunch");
    }
  }
  // A fix is lost when it was reported stored but is neither in the store nor at the server. Only
  // the first five are named, then a total follows.
  size_t lost = 0;
  for (const auto& uuid : reported) {
    if (stored.count(uuid) == 0 && received.count(uuid) == 0) {
      if (++lost <= 5) {
        result.failures.push_back("fix " + uuid + " was reported stored, then lost");
      }
    }
  }
  if (lost > 5) {
    result.failures.push_back(std::to_string(lost) + " fixes lost in all");
  }
  // Each list has one entry per upload that carried the uuid, in request order, so [1, 2] means
  // the killed launch sent it and the relaunch sent it again.
  for (const auto& [uuid, launches] : received) {
    const size_t times = launches.size();
    result.received += times;
    if (times < 2) {
      continue;
    }
    // times - 1 counts the extra copies, e.g. three receipts add two.
    result.duplicates += times - 1;
    // The one resend allowed is the relaunch's of a row the kill left locked.
    bool resentOnce = times == 2 && launches[0] == 1 && launches[1] == 2;
    // Fails a repeat of a row that was not locked at the kill, more than two receipts, or two
    // receipts that are not one from each launch in that order.
    if (inFlight.count(uuid) == 0 || !resentOnce) {
      std::string by;
      for (int launch : launches) {
        by += (by.empty() ? "" : ", ") + std::string(launch == 1 ? "first" : "relaunch");
      }
      result.failures.push_back(
          "record " + uuid + " received " + std::to_string(times) + " times (" + by + "), " +
          (inFlight.count(uuid) == 0 ? "not in flight at the kill" : "though in flight only once"));
    }
  }
  if (!result.failures.empty()) {
    // Both launches' whole output stays in the working folder (the build
    // folder under CTest) for whoever reads the failure.
    std::error_code ignored;
    // With errors ignored, a folder that cannot be made leaves the logs unwritten without
    // throwing.
    fs::path kept = fs::current_path(ignored) / "crash-trials";
    fs::create_directories(kept, ignored);
    // The logs are named by seed, so a rerun of the same seed overwrites them.
    const std::string stem = "seed-" + std::to_string(options_.seed);
    std::ofstream(kept / (stem + "-first.log")) << firstOutput;
    std::ofstream(kept / (stem + "-relaunch.log")) << secondOutput;
    result.failures.push_back("the launches' output is in " + (kept / stem).string() +
                              "-first.log and -relaunch.log");
  }
  return result;
}

}  // namespace velmora::testing
