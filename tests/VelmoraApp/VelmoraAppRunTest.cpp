#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/VelmoraApp/AppExecutable.hpp"
#include "tests/support/TempDir.hpp"

namespace {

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
  std::string command = "TRAILKEEP_HOME='" + (dir / "home").string() + "' '" +
                        velmora::testing::appExecutable() + "' --out '" + (dir / "out").string() +
                        "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    run.output.append(buffer.data(), n);
  }
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "home", error)) {
    if (entry.is_regular_file()) {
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
      EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << name;
    }
  }
}

TEST(VelmoraAppRunTest, BadOptionsAreOneUsageError) {
  for (const char* arguments : {"--run-for -1", "--run-for soon", "--no-such-option", "--seed",
                                "--url", "--virtual-time"}) {
    AppRun run = runApp(arguments);
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
  }
}

TEST(VelmoraAppRunTest, VersionAndHelpAnswerWithoutRunning) {
  AppRun version = runApp("--version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_TRUE(
      std::regex_match(version.output, std::regex("VelmoraApp [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                                  "([0-9a-f]{7,}|unknown)\\)\n")))
      << version.output;
  AppRun help = runApp("--help");
  EXPECT_EQ(help.status, 0) << help.output;
  for (const char* status : {"  0  ", "  2  a usage error", "  3  ", "  4  "}) {
    EXPECT_NE(help.output.find(status), std::string::npos) << help.output;
  }
}

}  // namespace
