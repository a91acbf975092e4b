#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "tests/support/LocalHttpServer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// The built app as a child process over a data folder of its own, its
// output read as it comes.
class AppProcess {
 public:
  AppProcess(const std::string& home, const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("TRAILKEEP_HOME", home.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(VELMORA_APP_EXECUTABLE)};
      for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(VELMORA_APP_EXECUTABLE, argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~AppProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Reads until `text` has appeared or the output ends; the bound only keeps
  // a broken app from hanging the test.
  bool waitFor(const std::string& text, double limitSeconds = 120) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(limitSeconds));
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(deadline)) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }
  void signal(int number) { kill(pid_, number); }
  // Reads to the end and answers the exit status (-1 when killed by a signal).
  int finish(double limitSeconds = 180) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(limitSeconds));
    while (readSome(deadline)) {
    }
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return true;
    }
    char buffer[8192];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string output_;
};

std::string demoBundle() {
  return std::string(TRAILKEEP_SOURCE_DIR) + "/VelmoraApp/demo/demo.jsbundle";
}

// The number after `label` in the summary; -1 when it is missing.
double figure(const std::string& output, const std::string& label) {
  std::smatch match;
  std::regex pattern("  " + label + " +([0-9.]+)");
  return std::regex_search(output, match, pattern) ? std::stod(match[1]) : -1;
}

std::string write(const testsupport::TempDir& dir, const std::string& name,
                  const std::string& text) {
  std::ofstream(dir / name) << text;
  return (dir / name).string();
}

TEST(VelmoraAppDriveTest, TheDemoDriveIsStoredReceivedOnceAndSummed) {
  testsupport::TempDir dir;
  std::string out = (dir / "out").string();
  AppProcess app((dir / "home").string(), {"--bundle", demoBundle(), "--out", out});
  ASSERT_EQ(app.finish(), 0) << app.output();
  const std::string& text = app.output();

  double stored = figure(text, "locations stored");
  EXPECT_GT(stored, 500) << text;
  EXPECT_EQ(figure(text, "server received"), stored) << text;
  EXPECT_EQ(figure(text, "duplicates"), 0) << text;
  EXPECT_EQ(figure(text, "stored, not received"), 0) << text;
  EXPECT_GT(figure(text, "fixes delivered"), 6000) << text;
  EXPECT_GE(figure(text, "motion changes"), 12) << text;
  EXPECT_GE(figure(text, "geofence events"), 4) << text;
  EXPECT_NE(text.find("ENTER depot"), std::string::npos) << text;
  EXPECT_NE(text.find("ENTER delivery-yard"), std::string::npos) << text;
  EXPECT_GT(figure(text, "heartbeats"), 0) << text;
  std::smatch share;
  ASSERT_TRUE(std::regex_search(text, share, std::regex("track \\(([0-9.]+) %\\)"))) << text;
  EXPECT_NEAR(std::stod(share[1]), 100, 5) << text;
  EXPECT_EQ(text.find("Script exception"), std::string::npos) << text;
  EXPECT_EQ(text.find("The boot time cannot be read"), std::string::npos) << text;

  // The files: what the server received, as GeoJSON, and the event log.
  std::ifstream geojson(dir / "out" / "received.geojson");
  std::stringstream body;
  body << geojson.rdbuf();
  auto collection = platform::Dictionary::parse(body.str(), nullptr, false);
  ASSERT_TRUE(collection.is_object());
  EXPECT_EQ(static_cast<double>(collection["features"].size()), stored);
  std::ifstream events(dir / "out" / "events.jsonl");
  std::string line;
  size_t lines = 0;
  while (std::getline(events, line)) {
    EXPECT_FALSE(platform::Dictionary::parse(line, nullptr, false).is_discarded()) << line;
    ++lines;
  }
  EXPECT_GT(lines, static_cast<size_t>(stored));
  std::ifstream gpx(dir / "out" / "received.gpx");
  std::stringstream track;
  track << gpx.rdbuf();
  EXPECT_NE(track.str().find("<trkpt"), std::string::npos);
}

TEST(VelmoraAppDriveTest, BadInputGivesOneLineAndStoresNothing) {
  testsupport::TempDir dir;
  std::string noTime = write(dir, "flat.gpx",
                             "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg>"
                             "<trkpt lat=\"52\" lon=\"13\"></trkpt></trkseg></trk></gpx>");
  std::string broken = write(dir, "broken.gpx", "<gpx version=\"1.1\"><trk>");
  std::string events = write(dir, "events.json", "[{\"at\": 1, \"type\": \"levitate\"}]");
  std::string closed =
      "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort());
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--scenario", (dir / "missing.gpx").string()}, "missing.gpx"},
      {{"--scenario", broken}, "broken.gpx"},
      {{"--scenario", noTime}, "flat.gpx"},
      {{"--events", events}, "events.json"},
      {{"--url", closed}, "Cannot reach --url"},
      {{"--bundle", (dir / "none.jsbundle").string()}, "none.jsbundle"},
      {{"--speed", "-2"}, "--speed"},
  };
  for (const auto& c : cases) {
    auto home = dir / "home";
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--out", (dir / "out").string()});
    AppProcess app(home.string(), arguments);
    EXPECT_NE(app.finish(), 0) << c.says << "\n" << app.output();
    EXPECT_NE(app.output().find(c.says), std::string::npos) << app.output();
    EXPECT_EQ(std::count(app.output().begin(), app.output().end(), '\n'), 1) << app.output();
    EXPECT_FALSE(std::filesystem::exists(home / "Library")) << c.says << ": the app started";
  }
}

TEST(VelmoraAppDriveTest, SigtermRunsTheTerminateSequenceAndTheNextRunFindsTheData) {
  testsupport::TempDir dir;
  std::string home = (dir / "home").string();
  {
    AppProcess app(home,
                   {"--bundle", demoBundle(), "--out", (dir / "out").string(), "--speed", "200"});
    ASSERT_TRUE(app.waitFor("event motionchange {\"isMoving\":true")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.finish(), 0) << app.output();
    EXPECT_NE(app.output().find("Terminating on SIGTERM"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("Drive summary"), std::string::npos) << app.output();
  }
  // The next process over the same folder reads the engine's state back:
  // tracking still enabled, the odometer where it was.
  AppProcess again(home,
                   {"--bundle", demoBundle(), "--out", (dir / "out2").string(), "--run-for", "5"});
  EXPECT_EQ(again.finish(), 0) << again.output();
  EXPECT_NE(again.output().find("demo: ready, tracking enabled"), std::string::npos)
      << again.output();
}

TEST(VelmoraAppDriveTest, AScriptThatNeverReturnsDoesNotHoldTheExitBack) {
  testsupport::TempDir dir;
  std::string bundle = write(dir, "stuck.jsbundle", R"js(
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
    ASSERT_TRUE(app.waitFor("stuck: looping")) << app.output();
    auto signalled = std::chrono::steady_clock::now();
    app.signal(c.signal);
    EXPECT_EQ(app.finish(), 0) << app.output();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LT(seconds, 9) << c.name << "\n" << app.output();
    EXPECT_NE(app.output().find(std::string("Terminating on ") + c.name), std::string::npos)
        << app.output();
    EXPECT_NE(app.output().find("did not stop within"), std::string::npos) << app.output();
  }
}

}  // namespace
