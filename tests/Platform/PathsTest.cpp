/*
 * Tests the resolver for the app's standard folders. useRoot points the folders at a chosen root,
 * and each folder is created there as a distinct owner-only folder. useSystemRoot takes the root
 * from environment variables. Paths and Environment are shared singletons, so TearDown clears the
 * environment and returns to the system root to keep the tests apart.
 */
#include "Platform/Foundation/Paths.hpp"

#include <gtest/gtest.h>

#include <set>

#include "Platform/Foundation/Environment.hpp"
#include "tests/support/FileMode.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Environment;
using platform::Paths;
using testsupport::modeOf;

class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Environment::shared().clear();
    Paths::shared().useSystemRoot();
  }

  testsupport::TempDir dir;
  Paths& paths = Paths::shared();
};

TEST_F(PathsTest, EveryFolderIsAPrivateFolderUnderTheChosenRoot) {
  paths.useRoot(dir / "device");
  // applicationSupportDirectory is optional and is dereferenced here; the other folders are plain
  // paths.
  std::vector<std::filesystem::path> folders = {
      *paths.applicationSupportDirectory(), paths.cachesDirectory(),
      paths.documentsDirectory(),           paths.temporaryDirectory(),
      paths.preferencesDirectory(),         paths.keychainDirectory()};
  std::set<std::filesystem::path> distinct(folders.begin(), folders.end());
  EXPECT_EQ(distinct.size(), folders.size());
  for (const auto& folder : folders) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(modeOf(folder), 0700) << folder;
    auto relative = std::filesystem::relative(folder, dir / "device");
    // Each folder must lie strictly below the root, not at the root and not outside it.
    EXPECT_FALSE(relative.empty() || relative.string().starts_with("..")) << folder;
  }
  // The temporary folder belongs to the root and is not the system temp folder.
  EXPECT_NE(paths.temporaryDirectory(), std::filesystem::temp_directory_path());
  EXPECT_EQ(modeOf(dir / "device"), 0700);
}

TEST_F(PathsTest, ApplicationSupportCanBeAbsent) {
  paths.useRoot(dir.path());
  // While application support is unavailable, that folder is not created but the others still
  // work. Switching the root away and back makes it available again.
  paths.setApplicationSupportAvailable(false);
  EXPECT_FALSE(paths.applicationSupportDirectory());
  EXPECT_FALSE(std::filesystem::exists(dir / "Library" / "Application Support"));
  EXPECT_TRUE(std::filesystem::is_directory(paths.temporaryDirectory()));
  paths.useSystemRoot();
  paths.useRoot(dir.path());
  EXPECT_TRUE(paths.applicationSupportDirectory());
}

TEST_F(PathsTest, SystemRootFollowsTheEnvironment) {
  Environment& environment = Environment::shared();
  // Lookup order: first the app's own variable, then XDG_DATA_HOME plus a subfolder, then
  // HOME/.local/share. An empty value counts as unset.
  environment.set("TRAILKEEP_HOME", (dir / "home").string());
  environment.set("XDG_DATA_HOME", (dir / "xdg").string());
  environment.set("HOME", (dir / "user").string());
  paths.useSystemRoot();
  EXPECT_EQ(paths.root(), dir / "home");

  environment.set("TRAILKEEP_HOME", "");
  paths.useSystemRoot();
  EXPECT_EQ(paths.root(), dir / "xdg" / "trailkeep");

  environment.unset("XDG_DATA_HOME");
  paths.useSystemRoot();
  EXPECT_EQ(paths.root(), dir / "user" / ".local" / "share" / "trailkeep");
  // Choosing the root creates nothing by itself.
  EXPECT_FALSE(std::filesystem::exists(dir / "user"));
}

TEST_F(PathsTest, FileProtectionIsANoOpThatSucceeds) {
  paths.useRoot(dir.path());
  EXPECT_TRUE(paths.setFileProtection(paths.documentsDirectory(), Paths::FileProtection::None));
  // Reports success and creates no file, even for a path that does not exist.
  EXPECT_TRUE(paths.setFileProtection(dir / "missing.sqlite", Paths::FileProtection::Complete));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));
}

}  // namespace
