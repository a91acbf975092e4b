/*
 * Launches the built app as a child process with a fresh temporary home and output folder each
 * time, and checks its exit status and printed text. runApp goes through a shell pipe, with
 * standard error merged into the captured output. It also lists the regular files left under the
 * home folder, so a test can check that no database side files remain after a clean exit.
 * runOnTerminal starts the app on a pseudo-terminal of its own and reads what it draws until the
 * terminal closes or a deadline passes. It then sends SIGKILL and reaps the child in either case.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/VelmoraApp/AppExecutable.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// status is the child's exit code, or -1 when popen failed or the child did not exit normally, for
// example when a signal ended it.
struct AppRun {
  int status = -1;
  std::string output;
  // The names of the files the run left in its data folder.
  std::set<std::string> dataFiles;
};

// Runs the built app with `arguments`, over a data and output folder of its
// own, and collects what it prints.
AppRun runApp(const std::string& arguments) {
  AppRun run;
  testsupport::TempDir dir;
  // The paths are wrapped in single quotes for the shell. `arguments` is appended unquoted so the
  // shell splits it into words. 2>&1 sends the app's standard error into the same pipe.
  std::string command = "TRAILKEEP_HOME='" + (dir / "home").string() + "' '" +
                        velmora::testing::appExecutable() + "' --out '" + (dir / "out").string() +
                        "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::array<char, 4096> buffer{};
  size_t n;
  // Reads until end of file, which comes once every writer of the pipe has closed it.
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    run.output.append(buffer.data(), n);
  }
  // pclose waits for the child and returns its raw wait status; only a normal exit yields a status
  // code here.
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::error_code error;
  // With the error_code overload, a home folder the app never created does not throw; the iterator
  // simply yields nothing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "home", error)) {
    if (entry.is_regular_file()) {
      // Only file names are kept, so files of the same name in different subfolders become one
      // entry.
      run.dataFiles.insert(entry.path().filename().string());
    }
  }
  return run;
}

TEST(VelmoraAppRunTest, RunsTheSampleBundleFromTheBuildFolderAndExitsCleanly) {
  for (const char* arguments : {"--run-for 0.5"}) {
    AppRun run = runApp(arguments);
    EXPECT_EQ(run.status, 0) << arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("VelmoraApp started with 10 build settings"), std::string::npos)
        << arguments << "\n"
        << run.output;
    EXPECT_NE(run.output.find("  KESTRIX_KEY: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("VelmoraApp config read consistently"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Script exception"), std::string::npos) << run.output;
    // Each database file is whole on its own after a clean exit.
    for (const auto& name : run.dataFiles) {
      // -wal and -shm are SQLite's write-ahead log and shared-memory files; they remain beside a
      // database that was not closed.
      EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << name;
    }
  }
}

TEST(VelmoraAppRunTest, BadOptionsAreOneUsageError) {
  for (const char* arguments : {"--run-for -1", "--run-for soon", "--no-such-option", "--seed",
                                "--url", "--virtual-time"}) {
    AppRun run = runApp(arguments);
    // Every malformed option, and every option left without its value, must end with exit status
    // 2, which the help text names a usage error.
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
  }
}

TEST(VelmoraAppRunTest, VersionAndHelpAnswerWithoutRunning) {
  AppRun version = runApp("--version");
  EXPECT_EQ(version.status, 0) << version.output;
  // The version line must be the whole output: a three-part number, then a hex commit of at least
  // seven digits or the word unknown, ending in exactly one newline.
  EXPECT_TRUE(
      std::regex_match(version.output, std::regex("VelmoraApp [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                                  "([0-9a-f]{7,}|unknown)\\)\n")))
      << version.output;
  AppRun help = runApp("--help");
  EXPECT_EQ(help.status, 0) << help.output;
  // The help must list statuses 0, 2, 3 and 4, each indented by two spaces; only the meaning of 2
  // is checked.
  for (const char* status : {"  0  ", "  2  a usage error", "  3  ", "  4  "}) {
    EXPECT_NE(help.output.find(status), std::string::npos) << help.output;
  }
}

// Runs the app on a terminal of its own, as a user at a shell does, and
// answers what it drew there; the bound only keeps a broken app from hanging
// the test.
std::string runOnTerminal(const std::vector<std::string>& arguments) {
  testsupport::TempDir dir;
  std::string home = (dir / "home").string();
  std::string out = (dir / "out").string();
  int terminal = -1;
  // forkpty makes a new pseudo-terminal the child's controlling terminal and standard streams, and
  // hands the parent the master side in `terminal`.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TRAILKEEP_HOME", home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(velmora::testing::appExecutable()),
                            const_cast<char*>("--out"), out.data()};
    for (const auto& a : arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(velmora::testing::appExecutable(), argv.data());
    // _exit skips the atexit handlers and stdio buffers the child copied from the test process;
    // 127 is the shell's status for a command that could not run.
    _exit(127);
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // When forkpty failed, pid is -1 and both the read loop and the kill are skipped.
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{terminal, POLLIN, 0};
    // The one-second poll timeout lets the deadline be checked again while the app is silent.
    if (poll(&p, 1, 1000) <= 0) {
      continue;
    }
    char buffer[4096];
    ssize_t n = ::read(terminal, buffer, sizeof buffer);
    // Once the child has exited and its side of the terminal is closed, reading the master fails
    // or returns 0, and the loop ends.
    if (n <= 0) {
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(terminal);
  return output;
}

TEST(VelmoraAppRunTest, TheProgressLineCountsTowardsTheRunsOwnEnd) {
  std::string output = runOnTerminal({"--run-for", "30"});
  // Group 1 is the simulated time so far and group 2 the run's total, both as h:mm:ss.
  std::regex progress("simulated ([0-9:]+) of ([0-9:]+)");
  std::vector<std::string> elapsed;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), progress);
       it != std::sregex_iterator(); ++it) {
    // `--run-for 30` must appear as a total of 0:00:30 in every progress line drawn.
    EXPECT_EQ((*it)[2], "0:00:30") << output;
    elapsed.push_back((*it)[1]);
  }
  ASSERT_FALSE(elapsed.empty()) << output;
  // The last one is drawn at the end: all of it, and no more.
  EXPECT_EQ(elapsed.back(), "0:00:30") << output;
}

}  // namespace
