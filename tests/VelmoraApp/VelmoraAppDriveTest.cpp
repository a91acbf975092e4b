/*
 * Runs the built app as a child over temporary folders and checks its output, summary, files and
 * exit status. AppProcess forks and execs it with TRAILKEEP_HOME set, can send stdout to a file,
 * cap file sizes or drop the superuser's file capabilities, and reads the rest from one pipe until
 * a deadline at which it kills the app. finish reaps the child and keeps its status; without it
 * the destructor kills the child. Expected statuses: 2 bad input, 3 a folder in use or --url
 * unreachable, 4 refused uploads, 5 lost or uncounted records, 6 files not whole, 7 a stuck
 * script, 128 plus a signal's number.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/SourceTree.hpp"
#include "tests/VelmoraApp/AppExecutable.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/SilentTcpServer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// The built app as a child process over a data folder of its own, its
// output read as it comes.
class AppProcess {
 public:
  // With `stdoutFile`, stdout goes there and only stderr is read. With
  // `fileSizeLimit`, no file the app writes may grow past that many bytes,
  // as on a full disk. With `obeyPermissions`, a process of the superuser
  // (as tests may run) is held to the files' permissions as anyone else.
  AppProcess(const std::string& home, const std::vector<std::string>& arguments,
             const std::string& stdoutFile = "", rlim_t fileSizeLimit = 0,
             bool obeyPermissions = false) {
    // One pipe carries stderr, and stdout too unless a file takes it; if it cannot be made, no
    // child is started.
    int out[2];
    if (pipe(out) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The file is opened O_CLOEXEC, but dup2 clears that flag on the copy, so descriptor 1 stays
      // open in the app after execv.
      int file = stdoutFile.empty()
                     ? out[1]
                     : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(file, STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      // Both originals are closed in the child, so its only write ends are descriptors 1 and 2;
      // the parent reads end-of-file only once the app has closed them.
      close(out[0]);
      close(out[1]);
      // Set in the child alone after the fork, so the test process's own environment is left
      // unchanged.
      setenv("TRAILKEEP_HOME", home.c_str(), 1);
      if (obeyPermissions) {
        // Out of the bounding set, so that the program it runs has them
        // neither; refused (and not needed) for anyone but the superuser.
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
          prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
        }
      }
      if (fileSizeLimit > 0) {
        // A write past the limit then fails with EFBIG instead of a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit alike, so the app cannot raise its own limit back.
        rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // argv[0] is the executable's path; the c_str pointers stay valid because arguments outlives
      // execv, and the const_cast only fits execv's signature.
      std::vector<char*> argv{const_cast<char*>(velmora::testing::appExecutable())};
      for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(velmora::testing::appExecutable(), argv.data());
      // Reached only when execv fails; _exit skips the test process's atexit handlers and stdio
      // flushes, which a forked copy must not run.
      _exit(127);
    }
    // Without this close the parent would hold a write end itself and never see end-of-file.
    close(out[1]);
    fd_ = out[0];
  }
  ~AppProcess() {
    // A child whose exit code finish has not recorded is killed and reaped here, so an ASSERT that
    // returns early leaves no app running.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // Not copyable: it owns the child's id and the pipe's read end.
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Reads until `text` has appeared or the output ends; the bound only keeps
  // a broken app from hanging the test.
  bool waitFor(const std::string& text, double limitSeconds = 120) {
    // The double seconds become a steady_clock duration, e.g. 120 becomes two minutes from now.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(limitSeconds));
    while (output_.find(text) == std::string::npos) {
      // At the deadline or at end-of-file the loop stops, answering whether the last read brought
      // the text; readSome has already killed the app when the deadline passed.
      if (std::chrono::steady_clock::now() > deadline || !readSome(deadline)) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }
  // Sends number to the child; the tests follow it with finish to read the rest and reap.
  void signal(int number) { kill(pid_, number); }
  // Reads to the end and answers the exit status (-1 when killed by a signal).
  int finish(double limitSeconds = 180) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(limitSeconds));
    // Empty body: readSome does the reading and returns true on a poll timeout, so only
    // end-of-file or the deadline, with its SIGKILL, ends the loop.
    while (readSome(deadline)) {
    }
    int raw = 0;
    waitpid(pid_, &raw, 0);
    // A child ended by a signal, the deadline's SIGKILL included, answers -1; a status of 143
    // therefore means the app exited with that code itself.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  // One bounded read: false at the deadline, after killing the app, and at end-of-file or a read
  // error; true after appending data or when poll timed out or failed, so the caller checks the
  // deadline again.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // The wait is the time left in milliseconds, e.g. 180000 at the start of a 180 s finish.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return true;
    }
    char buffer[8192];
    // Up to 8192 bytes a read; when both streams share the pipe their lines may interleave in
    // output_.
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // -1 until forked; the child never returns from the constructor, so 0 is not kept here.
  pid_t pid_ = -1;
  int fd_ = -1;
  // Exit code kept by finish; -1 before it and after a signal ended the child.
  int status_ = -1;
  // Every byte read so far from the pipe, stdout included only when no file took it.
  std::string output_;
};

// The number after `label` in the summary; -1 when it is missing.
double figure(const std::string& output, const std::string& label) {
  // Example: "  locations stored     612" gives 612; a label followed by words such as "not known"
  // gives -1, and the first match in the summary wins.
  std::smatch match;
  std::regex pattern("  " + label + " +([0-9.]+)");
  return std::regex_search(output, match, pattern) ? std::stod(match[1]) : -1;
}

// The whole file as text; a file that does not open reads as an empty string.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The summary's lines that an identical run repeats: all but the wall time
// and the number of posts, which can differ by a post or two: records stored
// at one simulated moment may leave in one post or in two.
std::string repeatable(const std::string& summary) {
  // Drops each line that starts with two spaces and "wall time" or "uploads", up to and with its
  // newline.
  return std::regex_replace(summary, std::regex("  (wall time|uploads) [^\n]*\n"), "");
}

TEST(VelmoraAppDriveTest, TheDemoDriveIsStoredReceivedOnceAndSummed) {
  testsupport::TempDir dir;
  std::string out = (dir / "out").string();
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--out", out},
                 (dir / "summary.txt").string());
  ASSERT_EQ(app.finish(), 0) << app.output();
  // The summary alone on stdout; the script's lines on stderr.
  const std::string text = read(dir / "summary.txt");
  // rfind with position 0: the file must begin with the header line.
  EXPECT_EQ(text.rfind("Drive summary (times UTC)\n", 0), 0u) << text;
  EXPECT_EQ(text.find("event "), std::string::npos) << text;
  EXPECT_EQ(app.output().find("Drive summary"), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("event location "), std::string::npos);

  double stored = figure(text, "locations stored");
  EXPECT_GT(stored, 500) << text;
  // Every stored location reached the server once: received equals stored, with no duplicates and
  // nothing stored but unreceived or left in the store.
  EXPECT_EQ(figure(text, "server received"), stored) << text;
  EXPECT_EQ(figure(text, "duplicates"), 0) << text;
  EXPECT_EQ(figure(text, "stored, not received"), 0) << text;
  EXPECT_EQ(figure(text, "still in the store"), 0) << text;
  std::smatch uploads;
  // "uploads N: 200 x M" with N equal to M means every post was answered 200.
  ASSERT_TRUE(std::regex_search(text, uploads, std::regex("  uploads +([0-9]+): 200 x ([0-9]+)\n")))
      << text;
  EXPECT_EQ(uploads[1], uploads[2]) << text;
  // Lower bounds on what the demo drive produces, not exact figures.
  EXPECT_GT(figure(text, "fixes delivered"), 6000) << text;
  EXPECT_GE(figure(text, "motion changes"), 12) << text;
  EXPECT_GE(figure(text, "geofence events"), 4) << text;
  EXPECT_NE(text.find("ENTER depot 07:00:01"), std::string::npos) << text;
  EXPECT_NE(text.find("ENTER delivery-yard"), std::string::npos) << text;
  // The drive's region exit ends the app, and the device starts it again.
  EXPECT_NE(text.find("[relaunch] stationary"), std::string::npos) << text;
  // The new process finds the device still inside the depot it entered
  // before: no second ENTER.
  EXPECT_EQ(text.find("[relaunch] ENTER depot"), std::string::npos) << text;
  EXPECT_NE(text.find("ENTER depot 08:44:40"), std::string::npos) << text;
  EXPECT_GT(figure(text, "heartbeats"), 0) << text;
  std::smatch share;
  // The shipped drive goes through a tunnel, without fixes, between its two
  // segments.
  ASSERT_TRUE(std::regex_search(
      text, share, std::regex("km track and [0-9.]+ km between its segments \\(([0-9.]+) %\\)")))
      << text;
  EXPECT_NEAR(std::stod(share[1]), 100, 5) << text;
  EXPECT_EQ(text.find("never started"), std::string::npos) << text;
  EXPECT_EQ(app.output().find("Script exception"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("The boot time cannot be read"), std::string::npos) << app.output();

  // The files: what the server received, as GeoJSON and GPX, and the event log.
  auto collection =
      platform::Dictionary::parse(read(dir / "out" / "received.geojson"), nullptr, false);
  ASSERT_TRUE(collection.is_object());
  // One feature for each stored location, compared as a double because figure returns one.
  ASSERT_EQ(static_cast<double>(collection["features"].size()), stored);
  const auto& feature = collection["features"][0];
  // Only the first feature is checked for the full set of property keys.
  for (const char* key : {"uuid", "timestamp", "is_moving", "event", "odometer", "accuracy",
                          "speed", "altitude", "activity", "battery"}) {
    EXPECT_TRUE(feature["properties"].contains(key)) << key << " in " << feature.dump();
  }
  // A course where the fix had one, and no -1 where it had none.
  size_t headings = 0;
  for (const auto& each : collection["features"]) {
    if (each["properties"].contains("heading")) {
      ++headings;
      EXPECT_GE(each["properties"]["heading"].get<double>(), 0) << each.dump();
    }
  }
  EXPECT_GT(headings, 0u);
  // At most seven decimal places: scaled by 1e7 each coordinate lies within 0.001 of a whole
  // number, e.g. 13.37 gives 133700000.
  for (const auto& degrees : feature["geometry"]["coordinates"]) {
    double scaled = degrees.get<double>() * 1e7;
    EXPECT_NEAR(scaled, std::round(scaled), 1e-3) << feature.dump();
  }
  std::ifstream events(dir / "out" / "events.jsonl");
  std::string line;
  size_t lines = 0;
  while (std::getline(events, line)) {
    // Parsed without exceptions, so a line that is not JSON shows as discarded and fails here.
    EXPECT_FALSE(platform::Dictionary::parse(line, nullptr, false).is_discarded()) << line;
    ++lines;
  }
  EXPECT_GT(lines, static_cast<size_t>(stored));
  std::string track = read(dir / "out" / "received.gpx");
  // One trkpt with an elevation and a UTC time is enough; only the first 2000 characters are
  // printed on failure.
  EXPECT_TRUE(std::regex_search(
      track, std::regex("<trkpt lat=\"[0-9.]+\" lon=\"[0-9.]+\"><ele>[0-9.]+</ele>"
                        "<time>2[0-9-]+T[0-9:.]+Z</time></trkpt>")))
      << track.substr(0, 2000);
}

TEST(VelmoraAppDriveTest, IdenticalRunsSumUpAlikeAndARunReportsItsOwnDistance) {
  testsupport::TempDir dir;
  // Each drive runs 1500 simulated seconds over home and writes its outputs to the folder name and
  // its summary to name.txt.
  auto drive = [&](const std::string& home, const std::string& name) {
    AppProcess app((dir / home).string(),
                   {"--bundle", velmora::testing::demoBundle(), "--out", (dir / name).string(),
                    "--run-for", "1500"},
                   (dir / (name + ".txt")).string());
    EXPECT_EQ(app.finish(), 0) << app.output();
    return read(dir / (name + ".txt"));
  };
  std::string first = drive("home", "first");
  std::string alike = drive("other", "alike");
  // Two fresh data folders must give the same summary once wall time and uploads are dropped.
  EXPECT_EQ(repeatable(first), repeatable(alike));
  // The same drive again over the first one's data folder: the engine's
  // odometer goes on from where it was, the run's distance does not.
  std::string again = drive("home", "again");
  double distance = figure(first, "distance");
  EXPECT_GT(distance, 1) << first;
  // The run's own distance stays within 10 % of the first run's, so it is not the accumulated
  // odometer.
  EXPECT_NEAR(figure(again, "distance"), distance, distance * 0.1) << again;
  // The odometer carries on from the first run's, so after two like drives it exceeds 1.8 times
  // one run's distance.
  EXPECT_GT(figure(again, "odometer"), distance * 1.8) << again;
}

TEST(VelmoraAppDriveTest, BadInputIsRefusedWithItsStatusBeforeAnythingStarts) {
  testsupport::TempDir dir;
  std::string noTime = dir.write("flat.gpx",
                                 "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg>"
                                 "<trkpt lat=\"52\" lon=\"13\"></trkpt></trkseg></trk></gpx>");
  std::string broken = dir.write("broken.gpx", "<gpx version=\"1.1\"><trk>");
  std::string events = dir.write("events.json", "[{\"at\": 1, \"type\": \"levitate\"}]");
  std::string throws = dir.write("throws.jsbundle", "throw new Error('no network');");
  std::string unparsable = dir.write("unparsable.jsbundle", "var x = ;");
  std::string empty = dir.write("empty.jsbundle", " \n");
  std::string nothing = dir.write("nothing.jsbundle", "var registered = false;");
  std::filesystem::create_directory(dir / "folder");
  std::string folder = (dir / "folder").string();
  // Neither ever ends: one waits for a writer, the other never runs out.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string fifo = (dir / "fifo").string();
  // A well-formed http URL, so the refusal comes from trying to reach it, with status 3 instead of
  // 2.
  std::string closed =
      "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort());
  // Status of a refusal of the arguments or their files.
  constexpr int kUsage = 2;
  // Status when the arguments are fine but --url cannot be reached.
  constexpr int kCannotStart = 3;
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
    int status;
    // The app's own refusals are one line; the option parser adds a hint.
    bool oneLine = true;
  };
  const std::vector<Case> cases = {
      {{"--scenario", (dir / "missing.gpx").string()}, "missing.gpx", kUsage},
      {{"--scenario", broken}, "broken.gpx", kUsage},
      {{"--scenario", noTime}, "flat.gpx", kUsage},
      {{"--scenario", folder}, "--scenario " + folder + " is a directory", kUsage},
      {{"--events", events}, "events.json", kUsage},
      {{"--events", folder}, "--events " + folder + " is a directory", kUsage},
      {{"--scenario", fifo}, "--scenario " + fifo + " is not a regular file", kUsage},
      {{"--events", fifo}, "--events " + fifo + " is not a regular file", kUsage},
      {{"--bundle", fifo}, "--bundle " + fifo + " is not a regular file", kUsage},
      {{"--scenario", "/dev/zero"}, "--scenario /dev/zero is not a regular file", kUsage},
      {{"--events", "/dev/zero"}, "--events /dev/zero is not a regular file", kUsage},
      {{"--bundle", "/dev/zero"}, "--bundle /dev/zero is not a regular file", kUsage},
      {{"--bundle", (dir / "none.jsbundle").string()}, "none.jsbundle", kUsage},
      {{"--bundle", folder}, "--bundle " + folder + " is a directory", kUsage},
      {{"--bundle", throws}, "Error: no network (throws.jsbundle, line 1)", kUsage},
      {{"--bundle", unparsable}, "SyntaxError", kUsage},
      {{"--bundle", empty}, "empty.jsbundle is empty", kUsage},
      {{"--bundle", nothing}, "registers no component \"VelmoraApp\"", kUsage},
      {{"--url", "not a url"}, "--url needs an http or https URL", kUsage},
      {{"--url", "ftp://127.0.0.1/"}, "--url needs an http or https URL", kUsage},
      {{"--url", closed}, "Cannot reach --url", kCannotStart},
      {{"--speed", "-2"}, "--speed", kUsage},
      // Not more than 0, at the boundary, and not a number.
      {{"--speed", "0"}, "--speed needs a number", kUsage},
      {{"--speed", "nan"}, "--speed needs a number", kUsage},
      {{"--run-for", "-1"}, "--run-for", kUsage},
      {{"--seed", "many"}, "--seed", kUsage, false},
      // One past the largest 64-bit seed, not taken as the largest.
      {{"--seed", "18446744073709551616"}, "--seed", kUsage, false},
      {{"--seed", "99999999999999999999999"}, "--seed", kUsage, false},
      {{"--no-such-option"}, "--no-such-option", kUsage, false},
      {{"--out", events}, "Cannot write the output folder", kUsage},
  };
  for (const auto& c : cases) {
    auto home = dir / "home";
    std::vector<std::string> arguments = c.arguments;
    // --out is added unless the case gives its own, so the --out row writes to events.json, a
    // file, and is refused.
    if (std::find(arguments.begin(), arguments.end(), "--out") == arguments.end()) {
      arguments.insert(arguments.end(), {"--out", (dir / "out").string()});
    }
    AppProcess app(home.string(), arguments);
    // A refusal is quick; the bound keeps the rows together well inside the
    // test's own time limit.
    EXPECT_EQ(app.finish(30), c.status) << c.says << "\n" << app.output();
    EXPECT_NE(app.output().find(c.says), std::string::npos) << app.output();
    if (c.oneLine) {
      // Exactly one newline: the refusal is the whole output.
      EXPECT_EQ(std::count(app.output().begin(), app.output().end(), '\n'), 1) << app.output();
    }
    // Not a file of the data folder, nor the folder itself.
    EXPECT_FALSE(std::filesystem::exists(home)) << c.says << ": the app started";
  }
}

TEST(VelmoraAppDriveTest, ASecondRunOnTheSameDataFolderIsRefused) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "home");
  // Held here as a run of the app holds it.
  int held = open((dir / "home" / "VelmoraApp.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // The running one's outputs stay too.
  std::filesystem::create_directory(dir / "out");
  std::ofstream(dir / "out" / "events.jsonl") << "theirs\n";
  AppProcess app((dir / "home").string(), {"--bundle", velmora::testing::demoBundle(), "--out",
                                           (dir / "out").string(), "--run-for", "60"});
  // 3 is the status for a folder in use, the same as an unreachable --url.
  EXPECT_EQ(app.finish(), 3) << app.output();
  EXPECT_NE(app.output().find("another run of the app is using the data folder"), std::string::npos)
      << app.output();
  // No event line: the script never ran.
  EXPECT_EQ(app.output().find("event "), std::string::npos) << app.output();
  // The engine's store lives under home/Library; none was made.
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "Library"));
  EXPECT_EQ(read(dir / "out" / "events.jsonl"), "theirs\n");
  // Releasing the lock lets the same run go through, so the lock alone caused the refusal.
  close(held);

  AppProcess after((dir / "home").string(), {"--bundle", velmora::testing::demoBundle(), "--out",
                                             (dir / "out").string(), "--run-for", "60"});
  EXPECT_EQ(after.finish(), 0) << after.output();
}

TEST(VelmoraAppDriveTest, RefusedUploadsAreCountedAndLeaveANonZeroStatus) {
  testsupport::TempDir dir;
  testsupport::LocalHttpServer server;
  server.setDefaultReply({503, {}, "{}", "application/json"});
  // What an earlier run left, and a file of the user's own.
  std::filesystem::create_directories(dir / "out");
  // Stale outputs and a file of the user's own, to see which the run removes and which it keeps.
  for (const char* name : {"received.geojson", "received.gpx", "received.sqlite", "notes.txt"}) {
    std::ofstream(dir / "out" / name) << "earlier";
  }
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--url", server.url("/locations"),
                  "--out", (dir / "out").string(), "--run-for", "900"},
                 (dir / "summary.txt").string());
  // 4 is the status for uploads the server refused.
  EXPECT_EQ(app.finish(), 4) << app.output();
  std::string text = read(dir / "summary.txt");
  // "uploads N: 503 x M" with N equal to M: each post was refused.
  std::smatch uploads;
  ASSERT_TRUE(std::regex_search(text, uploads, std::regex("  uploads +([0-9]+): 503 x ([0-9]+)\n")))
      << text;
  EXPECT_EQ(uploads[1], uploads[2]) << text;
  EXPECT_GT(std::stoi(uploads[1]), 0) << text;
  double stored = figure(text, "locations stored");
  EXPECT_GT(stored, 0) << text;
  // Nothing was delivered, so every stored location is still in the store.
  EXPECT_EQ(figure(text, "still in the store"), stored) << text;
  EXPECT_NE(text.find("server received      not known"), std::string::npos) << text;
  // It answers at once.
  EXPECT_EQ(app.output().find("is slow to answer"), std::string::npos) << app.output();

  // This run's event log exists and the user's file survives, while the stale received.* files are
  // gone, since this server accepted nothing.
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "events.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "notes.txt"));
  for (const char* name : {"received.geojson", "received.gpx", "received.sqlite"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / name)) << name;
  }
}

TEST(VelmoraAppDriveTest, ABundleThatNeverStartsTrackingIsNamedInTheSummary) {
  testsupport::TempDir dir;
  // No --bundle, so the app uses its sample bundle; the summary says tracking never started and
  // names the demo bundle's option.
  AppProcess app((dir / "home").string(), {"--out", (dir / "out").string(), "--run-for", "120"},
                 (dir / "summary.txt").string());
  EXPECT_EQ(app.finish(), 0) << app.output();
  std::string text = read(dir / "summary.txt");
  EXPECT_NE(text.find("  tracking             never started"), std::string::npos) << text;
  EXPECT_NE(text.find("--bundle VelmoraDemo/demo.jsbundle"), std::string::npos) << text;
}

TEST(VelmoraAppDriveTest, SigtermRunsTheTerminateSequenceAndTheNextRunFindsTheData) {
  testsupport::TempDir dir;
  std::string home = (dir / "home").string();
  {
    AppProcess app(home, {"--bundle", velmora::testing::demoBundle(), "--out",
                          (dir / "out").string(), "--speed", "200"});
    // Waits for the first motionchange that reports moving, so tracking is on when the signal
    // arrives; at the 120 s bound the app is killed.
    ASSERT_TRUE(app.waitFor("event motionchange {\"isMoving\":true")) << app.output();
    app.signal(SIGTERM);
    int status = app.finish();
    // As shells expect of a process a signal ended: 128 + 15.
    EXPECT_EQ(status, 143) << app.output();
    EXPECT_NE(app.output().find("Terminating on SIGTERM"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("Drive summary"), std::string::npos) << app.output();
  }
  // The next process over the same folder reads the engine's state back:
  // tracking still enabled, the odometer where it was.
  AppProcess again(home, {"--bundle", velmora::testing::demoBundle(), "--out",
                          (dir / "out2").string(), "--run-for", "5"});
  // Run for 5 s only: the check is the ready line reporting tracking enabled from the first run's
  // stored state.
  EXPECT_EQ(again.finish(), 0) << again.output();
  EXPECT_NE(again.output().find("demo: ready, tracking enabled"), std::string::npos)
      << again.output();
}

TEST(VelmoraAppDriveTest, AScriptThatNeverReturnsDoesNotHoldTheExitBack) {
  testsupport::TempDir dir;
  std::string bundle = dir.write("stuck.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        console.log('stuck: looping');
        for (;;) {}
      };
    });
  )js");
  // At a pace and as fast as possible. The shutdown waits 5 s for the
  // script; the drive must look at the signal before its own wait for the
  // script, not after it.
  struct Case {
    int signal;
    const char* name;
    std::vector<std::string> pace;
  };
  const std::vector<Case> cases = {{SIGINT, "SIGINT", {"--speed", "1"}}, {SIGTERM, "SIGTERM", {}}};
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--bundle", bundle, "--out", (dir / c.name).string()};
    arguments.insert(arguments.end(), c.pace.begin(), c.pace.end());
    AppProcess app((dir / c.name / "home").string(), arguments);
    // The script is inside its endless loop once this line has appeared.
    ASSERT_TRUE(app.waitFor("stuck: looping")) << app.output();
    auto signalled = std::chrono::steady_clock::now();
    app.signal(c.signal);
    // 128 plus the signal's number: 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(app.finish(), 128 + c.signal) << app.output();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // Below 9 s: the shutdown's 5 s wait for the script plus room, not a further wait on top.
    EXPECT_LT(seconds, 9) << c.name << "\n" << app.output();
    EXPECT_NE(app.output().find(std::string("Terminating on ") + c.name), std::string::npos)
        << app.output();
    // The app says the script did not stop within its wait.
    EXPECT_NE(app.output().find("did not stop within"), std::string::npos) << app.output();
  }
}

TEST(VelmoraAppDriveTest, ASecondRunOnTheSameOutputFolderIsRefused) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "out");
  // Held here as a run of the app holds it, with its live files.
  int held = open((dir / "out" / "VelmoraApp.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  for (const char* name : {"events.jsonl", "received.sqlite"}) {
    std::ofstream(dir / "out" / name) << "theirs\n";
  }
  // A separate data folder, so only the output folder's lock can cause the refusal.
  AppProcess app((dir / "other-home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--out", (dir / "out").string(),
                  "--run-for", "60"});
  EXPECT_EQ(app.finish(60), 3) << app.output();
  EXPECT_NE(app.output().find("another run of the app is writing its files to"), std::string::npos)
      << app.output();
  EXPECT_EQ(std::count(app.output().begin(), app.output().end(), '\n'), 1) << app.output();
  // The running one's live files are left as they were.
  for (const char* name : {"events.jsonl", "received.sqlite"}) {
    EXPECT_EQ(read(dir / "out" / name), "theirs\n") << name;
  }
  close(held);
}

TEST(VelmoraAppDriveTest, ASignalEndsTheWaitForAServerThatNeverAnswers) {
  testsupport::TempDir dir;
  // Accepts connections; the test relies on it never answering.
  testsupport::SilentTcpServer server;
  AppProcess app((dir / "home").string(), {"--bundle", velmora::testing::demoBundle(), "--url",
                                           server.url("/"), "--out", (dir / "out").string()});
  // The app is waiting for its check of --url.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms, for at most 60 s, until the app's --url check has connected.
  while (server.acceptedCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(server.acceptedCount(), 0u);
  auto signalled = std::chrono::steady_clock::now();
  app.signal(SIGINT);
  // 130 is 128 plus SIGINT's 2.
  EXPECT_EQ(app.finish(60), 130) << app.output();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  // The check alone would wait 10 s.
  EXPECT_LT(seconds, 8) << app.output();
  // The data folder was never used: the check comes before it.
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "Library")) << app.output();
}

TEST(VelmoraAppDriveTest, AScriptThatStopsReturningEndsTheRunWithItsOwnStatus) {
  testsupport::TempDir dir;
  std::string bundle = dir.write("stuck.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () { for (;;) {} };
    });
  )js");
  auto started = std::chrono::steady_clock::now();
  AppProcess app((dir / "home").string(),
                 {"--bundle", bundle, "--out", (dir / "out").string(), "--run-for", "60"},
                 (dir / "summary.txt").string());
  // 7 is the status for a script that stops returning; the run still ends and writes its summary.
  EXPECT_EQ(app.finish(120), 7) << app.output();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // One wait of 10 s for the script, then the shutdown's 5 s; not one wait
  // per simulated second.
  EXPECT_LT(seconds, 45) << app.output();
  EXPECT_NE(app.output().find("The script does not return"), std::string::npos) << app.output();
  EXPECT_NE(read(dir / "summary.txt").find("Drive summary"), std::string::npos);
}

TEST(VelmoraAppDriveTest, ExactlyOneRecordLeftInTheStoreIsUndelivered) {
  testsupport::TempDir dir;
  testsupport::LocalHttpServer server;
  server.setDefaultReply({503, {}, "{}", "application/json"});
  // autoSync false keeps the one record from being posted by itself, and the 503 server refuses
  // whatever is sent.
  std::string bundle = dir.write("one.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        var T = NativeModules.RNTrailkeep;
        T.ready({ url: NativeModules.DriveHost.uploadUrl, autoSync: false }, function () {
          T.insertLocation({ coords: { latitude: 52.5, longitude: 13.37 } },
            function () { console.log('one: inserted'); }, function () {});
        }, function () {});
      };
    });
  )js");
  AppProcess app((dir / "home").string(),
                 {"--bundle", bundle, "--url", server.url("/locations"), "--out",
                  (dir / "out").string(), "--run-for", "5"},
                 (dir / "summary.txt").string());
  // 4, as for refused uploads, with one record undelivered.
  EXPECT_EQ(app.finish(120), 4) << app.output();
  EXPECT_NE(app.output().find("one: inserted"), std::string::npos) << app.output();
  EXPECT_EQ(figure(read(dir / "summary.txt"), "still in the store"), 1) << app.output();
  // The singular wording for exactly one record.
  EXPECT_NE(app.output().find("1 record is still in the engine's store, undelivered; the next run "
                              "over this data folder uploads it"),
            std::string::npos)
      << app.output();
}

TEST(VelmoraAppDriveTest, AReceivedLocationOffTheGlobeIsLeftOutOfTheFilesAndSaid) {
  testsupport::TempDir dir;
  // autoSyncThreshold 0 lets each insert be posted; the first latitude, 1e308, lies off the globe.
  std::string bundle = dir.write("globe.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        var T = NativeModules.RNTrailkeep;
        var host = NativeModules.DriveHost;
        T.ready({ url: host.uploadUrl, autoSyncThreshold: 0,
                  authorization: { strategy: 'JWT', accessToken: host.uploadToken } }, function () {
          T.insertLocation({ coords: { latitude: 1e308, longitude: 13.37 } }, function () {
            T.insertLocation({ coords: { latitude: 52.5, longitude: 13.37 } }, function () {
              console.log('globe: inserted');
            }, function () {});
          }, function () {});
        }, function () {});
      };
    });
  )js");
  AppProcess app((dir / "home").string(),
                 {"--bundle", bundle, "--out", (dir / "out").string(), "--run-for", "5"},
                 (dir / "summary.txt").string());
  EXPECT_EQ(app.finish(120), 0) << app.output();
  ASSERT_NE(app.output().find("globe: inserted"), std::string::npos) << app.output();
  // The server received both, the off-globe one included.
  EXPECT_EQ(figure(read(dir / "summary.txt"), "server received"), 2) << app.output();
  EXPECT_NE(app.output().find("1 location the server received is left out of received.geojson "
                              "and received.gpx: its coordinates are not degrees on the globe"),
            std::string::npos)
      << app.output();
  // The other one is on the map.
  std::string track = read(dir / "out" / "received.gpx");
  // The fix on the globe is kept, its coordinates printed as given.
  EXPECT_NE(track.find("<trkpt lat=\"52.5\" lon=\"13.37\">"), std::string::npos) << track;
  EXPECT_EQ(track.find("inf"), std::string::npos) << track;
}

TEST(VelmoraAppDriveTest, ATrackWithGapsSaysHowMuchOfTheDriveHasNoFixes) {
  testsupport::TempDir dir;
  // 21 points along a street, the given seconds apart: a minute is driven
  // through, a second more is a gap.
  auto track = [&](int step) {
    // Point i sits i * step seconds after 07:00:00, e.g. step 61 and i 20 give 1220 s, printed
    // 07:20:20, and 0.001 degrees further east each time.
    std::string points;
    for (int i = 0; i <= 20; ++i) {
      int seconds = i * step;
      char time[32];
      std::snprintf(time, sizeof time, "2026-12-16T%02d:%02d:%02dZ", 7 + seconds / 3600,
                    seconds / 60 % 60, seconds % 60);
      points += "<trkpt lat=\"52.5\" lon=\"" + std::to_string(13.37 + i * 0.001) + "\"><time>" +
                time + "</time></trkpt>";
    }
    return dir.write("every" + std::to_string(step) + ".gpx",
                     "<gpx version=\"1.1\"><trk><trkseg>" + points + "</trkseg></trk></gpx>");
  };
  struct Case {
    int step;
    std::string says;  // empty: no word of gaps
  };
  // Worked through: step 60 is driven through, no gap; step 61 gives 20 gaps of 61 s, 1220 s, all
  // of the drive; step 90 gives 20 x 90 = 1800 s.
  const std::vector<Case> cases = {
      {60, ""},
      {61,
       "The track has 20 gaps of more than 60 s between its points or its segments (1220 s, "
       "100 % of the drive): the device has no fixes there"},
      {90,
       "The track has 20 gaps of more than 60 s between its points or its segments (1800 s, "
       "100 % of the drive)"},
  };
  for (const auto& c : cases) {
    // Each step gets its own data and output folder.
    AppProcess app((dir / ("home" + std::to_string(c.step))).string(),
                   {"--scenario", track(c.step), "--out",
                    (dir / ("out" + std::to_string(c.step))).string(), "--run-for", "1"});
    EXPECT_EQ(app.finish(60), 0) << app.output();
    if (c.says.empty()) {
      EXPECT_EQ(app.output().find("The track has"), std::string::npos) << app.output();
    } else {
      EXPECT_NE(app.output().find(c.says), std::string::npos) << app.output();
    }
  }
}

TEST(VelmoraAppDriveTest, TheTimeBetweenTwoSegmentsIsAStretchWithoutFixesToo) {
  testsupport::TempDir dir;
  auto point = [](const char* time) {
    return std::string("<trkpt lat=\"52.5\" lon=\"13.37\"><time>") + time + "</time></trkpt>";
  };
  // 90 s between the segments of a 150 s track; 60 s is driven through.
  struct Case {
    const char* second;
    std::string says;
  };
  // First case: 07:00:30 to 07:02:00 is 90 s of a 150 s track, 60 %. Second: 07:00:30 to 07:01:30
  // is exactly 60 s, driven through, and 07:01:30 to 07:02:30 is 60 s too, so no gap.
  const std::vector<Case> cases = {
      {"2026-12-16T07:02:00Z",
       "The track has 1 gap of more than 60 s between its points or its segments (90 s, 60 % "
       "of the drive)"},
      {"2026-12-16T07:01:30Z", ""},
  };
  // Numbers the cases so each gets its own file and folders.
  int run = 0;
  for (const auto& c : cases) {
    std::string name = "split" + std::to_string(++run);
    std::string track = dir.write(
        name + ".gpx", "<gpx version=\"1.1\"><trk><trkseg>" + point("2026-12-16T07:00:00Z") +
                           point("2026-12-16T07:00:30Z") + "</trkseg><trkseg>" + point(c.second) +
                           point("2026-12-16T07:02:30Z") + "</trkseg></trk></gpx>");
    AppProcess app(
        (dir / ("home" + name)).string(),
        {"--scenario", track, "--out", (dir / ("out" + name)).string(), "--run-for", "1"});
    EXPECT_EQ(app.finish(60), 0) << app.output();
    if (c.says.empty()) {
      EXPECT_EQ(app.output().find("The track has"), std::string::npos) << app.output();
    } else {
      EXPECT_NE(app.output().find(c.says), std::string::npos) << app.output();
    }
  }
}

TEST(VelmoraAppDriveTest, ADataFolderThatCannotBeMadeIsBadInput) {
  testsupport::TempDir dir;
  // Looks writable to the superuser, and still no folder can be made there.
  AppProcess app("/proc/trailkeep-nope", {"--bundle", velmora::testing::demoBundle(), "--out",
                                          (dir / "out").string(), "--run-for", "5"});
  // Status 2: an unusable data folder counts as bad input, not as a failure to start.
  EXPECT_EQ(app.finish(60), 2) << app.output();
  EXPECT_NE(app.output().find("Cannot use the data folder /proc/trailkeep-nope"), std::string::npos)
      << app.output();
}

TEST(VelmoraAppDriveTest, FilesRemovedDuringTheRunAreNotCalledWritten) {
  testsupport::TempDir dir;
  std::string out = (dir / "out").string();
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--out", out, "--speed", "60"});
  // Once a location event has appeared the run is under way; the output folder is then removed
  // under it.
  ASSERT_TRUE(app.waitFor("event location")) << app.output();
  std::filesystem::remove_all(out);
  app.signal(SIGTERM);
  int status = app.finish();
  // No "Wrote " line for any file: none is called written.
  EXPECT_EQ(app.output().find("Wrote "), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("Not written whole in " + out + ": events.jsonl"), std::string::npos)
      << app.output();
  // 6 for files not written whole, in place of the 143 that SIGTERM alone gives above.
  EXPECT_EQ(status, 6) << app.output();
}

TEST(VelmoraAppDriveTest, AServerSlowToAnswerIsSaidOnceToSetThePace) {
  testsupport::TempDir dir;
  testsupport::LocalHttpServer server;
  testsupport::ScriptedReply slow{200, {}, "{}", "application/json"};
  // Every reply waits 2 s, so a second of the drive waits at least that long.
  slow.delaySeconds = 2;
  server.setDefaultReply(slow);
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--url", server.url("/locations"),
                  "--out", (dir / "out").string(), "--run-for", "20"});
  // The status is not checked; only what the app says about the pace.
  app.finish();
  std::regex said(
      "--url [^\n]* is slow to answer: one second of the drive waited ([0-9.]+) s for "
      "an upload, so the server sets the drive's pace\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(app.output(), match, said)) << app.output();
  EXPECT_GE(std::stod(match[1]), 2) << app.output();
  // A second search starting just past the first match finds none: the warning comes once.
  EXPECT_EQ(app.output().find("is slow to answer",
                              static_cast<size_t>(match.position(0) + match.length(0))),
            std::string::npos)
      << "said once\n"
      << app.output();
}

TEST(VelmoraAppDriveTest, AStoreThatCannotBeCountedIsSaidAndNotCalledEmpty) {
  testsupport::TempDir dir;
  // Where the engine's database belongs, a folder: nothing opens it.
  std::filesystem::create_directories(dir / "home" / "Library" / "Application Support" /
                                      "GXLocationManager" / "gx_location_manager.sqlite");
  // No --bundle, so the sample bundle runs.
  AppProcess app((dir / "home").string(), {"--out", (dir / "out").string(), "--run-for", "5"},
                 (dir / "summary.txt").string());
  // 5, and the summary says "not known" for the store instead of 0.
  EXPECT_EQ(app.finish(120), 5) << app.output();
  EXPECT_NE(app.output().find("The engine's store cannot be counted"), std::string::npos)
      << app.output();
  EXPECT_NE(read(dir / "summary.txt").find("still in the store   not known"), std::string::npos);
}

TEST(VelmoraAppDriveTest, ADiskThatFillsLosesNoRecordInSilence) {
  testsupport::TempDir dir;
  // Enough for the app to start; the engine's store and the event log
  // soon reach it.
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--out", (dir / "out").string()},
                 (dir / "summary.txt").string(), 256 * 1024);
  // 5 with a count of lost locations, and the event log named as not written whole; singular and
  // plural wording are both accepted.
  EXPECT_EQ(app.finish(), 5) << app.output();
  EXPECT_TRUE(std::regex_search(app.output(), std::regex("[0-9]+ locations? (was|were) lost: ")))
      << app.output();
  EXPECT_NE(app.output().find("Not written whole in " + (dir / "out").string() + ": events.jsonl"),
            std::string::npos)
      << app.output();
}

}  // namespace

TEST(VelmoraAppDriveTest, AnEventLineNestedAsDeepAsABundleLikesIsSkippedWithAWord) {
  testsupport::TempDir dir;
  // The first event line nests 100000 arrays; the app skips it with a word and still reads the
  // heartbeat line after it.
  std::string bundle = dir.write("deep.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        console.log('event x ' + '['.repeat(100000) + ']'.repeat(100000));
        console.log('event heartbeat {}');
      };
    });
  )js");
  AppProcess app((dir / "home").string(),
                 {"--bundle", bundle, "--out", (dir / "out").string(), "--run-for", "5"},
                 (dir / "summary.txt").string());
  // Output is cut to 2000 characters on failure, since the deep line alone has 200000 brackets.
  EXPECT_EQ(app.finish(120), 0) << app.output().substr(0, 2000);
  EXPECT_NE(app.output().find("nests deeper than 100 levels"), std::string::npos)
      << app.output().substr(0, 2000);
  std::string text = read(dir / "summary.txt");
  // One heartbeat counted: the skipped line costs nothing after it.
  EXPECT_EQ(figure(text, "heartbeats"), 1) << text;
}

// A GPX track of `points` fixes `step` seconds apart, walking north from the
// depot.
std::string walk(int points, int step) {
  std::string gpx = "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg>";
  for (int i = 0; i < points; ++i) {
    int seconds = i * step;
    char point[160];
    // Each point is step x 1.4 / 111000 degrees of latitude further north, e.g. 0.000063 for step
    // 5, printed to six places. Times stay in hour 07, so points x step must stay below 3600.
    std::snprintf(point, sizeof point,
                  "<trkpt lat=\"%.6f\" lon=\"13.37\"><time>2026-12-16T07:%02d:%02dZ</time></trkpt>",
                  52.5 + i * step * 1.4 / 111000.0, seconds / 60, seconds % 60);
    gpx += point;
  }
  return gpx + "</trkseg></trk></gpx>";
}

TEST(VelmoraAppDriveTest, RecordsTheEngineDeletesUndeliveredAreLostWhoeverTheServerIs) {
  testsupport::TempDir dir;
  testsupport::LocalHttpServer server;
  server.setDefaultReply({500, {}, "{}", "application/json"});
  // Five minutes of walking, every post answered 500, and the app back in
  // the foreground a day later: the engine's one-day age limit purges what
  // it could never deliver.
  std::string track = dir.write("walk.gpx", walk(61, 5));
  // 61 points 5 s apart is 300 s of walking; background at 310 and foreground at 86700, 86400
  // later, a day past the walk's end.
  std::string events = dir.write("later.json",
                                 "[{\"at\": 310, \"type\": \"background\"},"
                                 " {\"at\": 86700, \"type\": \"foreground\"}]");
  AppProcess app((dir / "home").string(),
                 {"--bundle", velmora::testing::demoBundle(), "--url", server.url("/locations"),
                  "--scenario", track, "--events", events, "--out", (dir / "out").string()},
                 (dir / "summary.txt").string());
  // 5, the status for lost records.
  EXPECT_EQ(app.finish(), 5) << app.output();
  std::string text = read(dir / "summary.txt");
  double stored = figure(text, "locations stored");
  EXPECT_GT(stored, 0) << text;
  EXPECT_EQ(figure(text, "still in the store"), 0) << text;
  std::smatch lost;
  ASSERT_TRUE(std::regex_search(app.output(), lost,
                                std::regex("([0-9]+) locations? (was|were) lost: the engine's "
                                           "store deleted them undelivered")))
      << app.output();
  // Every stored location was lost.
  EXPECT_EQ(std::stod(lost[1]), stored) << app.output();
}

TEST(VelmoraAppDriveTest, FoldersThatCannotBeWrittenAreRefusedAsBadInputWithTheirReason) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "locked" / "out");
  std::filesystem::create_directories(dir / "fine");
  struct Case {
    std::string what;
    std::string home;
    std::string out;
    std::string says;
  };
  // The first two refuse the --out, the third the data folder; in each the other folder could be
  // made.
  const std::vector<Case> cases = {
      {"an --out that exists and cannot be written", (dir / "fine" / "home").string(),
       (dir / "locked" / "out").string(), "Cannot write the output folder"},
      {"an --out that would be made in a folder that cannot be written",
       (dir / "fine" / "home").string(), (dir / "locked" / "new").string(),
       "Cannot write the output folder"},
      {"a data folder that would be made in a folder that cannot be written",
       (dir / "locked" / "home").string(), (dir / "fine" / "out").string(),
       "Cannot use the data folder"},
  };
  // Owner read and search, no write, for both locked and locked/out, set after the cases are built
  // and before any run.
  std::filesystem::permissions(dir / "locked" / "out", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
  std::filesystem::permissions(
      dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  for (const Case& c : cases) {
    // obeyPermissions keeps a superuser run held to these modes, else it would write anyway.
    AppProcess app(c.home,
                   {"--bundle", velmora::testing::demoBundle(), "--out", c.out, "--run-for", "5"},
                   "", 0, true);
    EXPECT_EQ(app.finish(60), 2) << c.what << "\n" << app.output();
    EXPECT_NE(app.output().find(c.says), std::string::npos) << c.what << "\n" << app.output();
    EXPECT_NE(app.output().find("Permission denied"), std::string::npos) << c.what << "\n"
                                                                         << app.output();
    EXPECT_EQ(std::count(app.output().begin(), app.output().end(), '\n'), 1) << app.output();
    // fine/home is never made: each refusal comes before the data folder is created, even where it
    // could be.
    EXPECT_FALSE(std::filesystem::exists(dir / "fine" / "home")) << c.what;
  }
  // Owner rights restored so the TempDir can delete the tree.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir / "locked" / "out", std::filesystem::perms::owner_all);
}

TEST(VelmoraAppDriveTest, TheDataFolderMayAlsoBeTheOutputFolder) {
  testsupport::TempDir dir;
  std::string both = (dir / "both").string();
  // The locks above both name VelmoraApp.lock, so here data and output lock one file, and the run
  // must not refuse itself.
  AppProcess app(both,
                 {"--bundle", velmora::testing::demoBundle(), "--out", both, "--run-for", "120"},
                 (dir / "summary.txt").string());
  EXPECT_EQ(app.finish(), 0) << app.output();
  EXPECT_TRUE(std::filesystem::exists(dir / "both" / "events.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir / "both" / "received.sqlite"));
  EXPECT_GT(figure(read(dir / "summary.txt"), "server received"), 0);
}

TEST(VelmoraAppDriveTest, TheSummaryBlamesTheBundleOnlyWhenItDidNotStartTheEngine) {
  testsupport::TempDir dir;
  // Started, with nothing stored and no event line of its own.
  std::string quiet = dir.write("quiet.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        var T = NativeModules.RNTrailkeep;
        T.ready({ persistMode: 0, autoSync: false }, function () {
          T.start(function () { console.log('quiet: started'); }, function () {});
        }, function () {});
      };
    });
  )js");
  std::string stuck = dir.write("stuck.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () { for (;;) {} };
    });
  )js");
  // Would start the engine, ten seconds in.
  std::string later = dir.write("later.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        setTimeout(function () {
          var T = NativeModules.RNTrailkeep;
          T.ready({ persistMode: 0, autoSync: false },
                  function () { T.start(function () {}, function () {}); },
                  function () {});
        }, 10000);
      };
    });
  )js");
  // Started and stopped again within the same second of the drive.
  std::string brief = dir.write("brief.jsbundle", R"js(
    AppRegistry.registerComponent('VelmoraApp', function () {
      return function () {
        var T = NativeModules.RNTrailkeep;
        T.ready({ persistMode: 0, autoSync: false }, function () {
          T.start(function () { T.stop(function () {}, function () {}); }, function () {});
        }, function () {});
      };
    });
  )js");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // What the tracking line says, or "" for none.
    std::string says;
  };
  // Only the stuck, the late-at-5 and the no-bundle cases are blamed; quiet and brief started the
  // engine, even if briefly or with nothing stored, and later at 30 s starts it at 10 s.
  const std::vector<Case> cases = {
      {{"--bundle", quiet, "--run-for", "30"}, 0, ""},
      {{"--bundle", brief, "--run-for", "30"}, 0, ""},
      {{"--bundle", stuck, "--run-for", "60"}, 7, "never started: the script stopped returning"},
      {{"--bundle", later, "--run-for", "5"},
       0,
       "never started: the run ended at --run-for 5 before the bundle started the engine"},
      {{"--bundle", later, "--run-for", "30"}, 0, ""},
      {{"--run-for", "5"}, 0, "never started: the sample bundle does not start the engine"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--out", (dir / "out").string()});
    // All cases share one data folder and output folder; home is removed after each.
    AppProcess app((dir / "home").string(), arguments, (dir / "summary.txt").string());
    EXPECT_EQ(app.finish(120), c.status) << app.output();
    std::string text = read(dir / "summary.txt");
    if (c.says.empty()) {
      EXPECT_EQ(text.find("never started"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // State such as tracking enabled survives in the data folder, as the SIGTERM test shows, so
    // each case starts without it.
    std::filesystem::remove_all(dir / "home");
  }
}
