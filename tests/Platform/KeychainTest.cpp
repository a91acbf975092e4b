/*
 * Tests a store for secrets that keeps keyed string and byte values in a file, so a later instance
 * opened on the same path reads back what an earlier one wrote. The fixture gives each test a
 * fresh temporary folder and a file path inside a subfolder that does not exist yet, so the store
 * must create that subfolder. The tests cover the shared instance's owner-only permissions and its
 * separation from the defaults file. They also cover refusal of writes that cannot reach disk,
 * recovery after a launch that could not read the file, moving aside undecodable content, and an
 * in-memory mode that writes no file.
 */
#include "Platform/Foundation/Keychain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/FileMode.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Keychain;
using testsupport::modeOf;

// Reads the whole file as raw bytes. A missing file yields an empty string, because the stream
// fails and the iterator range is empty.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeychainTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // The Keychain subfolder is not created here, so every write relies on the store making it.
  std::filesystem::path file = dir / "Keychain" / "keychain.cbor";
};

TEST_F(KeychainTest, EntriesSurviveTheNextLaunch) {
  {
    Keychain keychain(file);
    EXPECT_TRUE(keychain.set("GXLocationManager:accessToken", "secret-access"));
    EXPECT_TRUE(keychain.set("GXLocationManager:refreshToken", "secret-refresh"));
    // Binary values round-trip byte for byte, including a leading zero byte.
    EXPECT_TRUE(keychain.setData("blob", {0x00, 0x01, 0xFE}));
    // Setting an existing key overwrites it, and the reopened store sees only the last value.
    EXPECT_TRUE(keychain.set("GXLocationManager:accessToken", "replaced"));
    EXPECT_TRUE(keychain.remove("GXLocationManager:refreshToken"));
    // Removing a key that never existed still counts as success.
    EXPECT_TRUE(keychain.remove("never-there"));
  }
  // A fresh instance on the same path reads back what the destroyed one wrote.
  Keychain next(file);
  EXPECT_EQ(next.get("GXLocationManager:accessToken"), "replaced");
  EXPECT_FALSE(next.has("GXLocationManager:refreshToken"));
  EXPECT_FALSE(next.get("GXLocationManager:refreshToken"));
  EXPECT_EQ(next.getData("blob"), (Keychain::Bytes{0x00, 0x01, 0xFE}));
  // removeAll persists too: a third instance opened on the file finds nothing.
  EXPECT_TRUE(next.removeAll());
  EXPECT_FALSE(Keychain(file).has("blob"));
}

TEST_F(KeychainTest, SharedKeychainIsPrivateAndApartFromTheDefaults) {
  // Points the standard folders at the temporary folder and rebuilds both singletons there, so no
  // real user files are touched. The last three lines of the test undo this.
  platform::Paths::shared().useRoot(dir.path());
  Keychain::resetSharedForTesting(platform::Paths::shared().keychainDirectory() / "keychain.cbor");
  platform::UserDefaults::resetStandardForTesting(platform::Paths::shared().preferencesDirectory() /
                                                  "defaults.cbor");
  Keychain& keychain = Keychain::shared();
  platform::UserDefaults& defaults = platform::UserDefaults::standard();

  ASSERT_TRUE(keychain.set("token", "s3cr3t-v4lue"));
  defaults.setString("setting", "plain");
  ASSERT_TRUE(defaults.synchronize());

  // file() is optional and is empty for an in-memory store, so dereferencing it assumes the shared
  // store is backed by a file.
  auto keychainFile = *keychain.file();
  auto defaultsFile = *defaults.file();
  EXPECT_NE(keychainFile.parent_path(), defaultsFile.parent_path());
  // The file is readable and writable only by its owner, and its folder is owner-only.
  EXPECT_EQ(modeOf(keychainFile), 0600);
  EXPECT_EQ(modeOf(keychainFile.parent_path()), 0700);
  // The secret appears as plain bytes in the keychain file, which makes the absence check on the
  // defaults file meaningful.
  EXPECT_NE(contentOf(keychainFile).find("s3cr3t-v4lue"), std::string::npos);
  EXPECT_EQ(contentOf(defaultsFile).find("s3cr3t-v4lue"), std::string::npos);

  // The folder is made private again even when it was created open.
  ::chmod(keychainFile.parent_path().c_str(), 0755);
  // A successful write applies 0700 to the folder again.
  ASSERT_TRUE(keychain.set("token", "other"));
  EXPECT_EQ(modeOf(keychainFile.parent_path()), 0700);

  // Rebuilding the shared instance on the same file shows that the write reached disk.
  Keychain::resetSharedForTesting(keychainFile);
  EXPECT_EQ(Keychain::shared().get("token"), "other");

  Keychain::resetSharedForTesting(std::nullopt);
  platform::UserDefaults::resetStandardForTesting(std::nullopt);
  platform::Paths::shared().useSystemRoot();
}

TEST_F(KeychainTest, FailedWriteChangesNothing) {
  std::ofstream(dir / "blocker") << "not a folder";
  // The parent path is a regular file, so no folder can be made there and the write must fail.
  Keychain keychain(dir / "blocker" / "keychain.cbor");
  EXPECT_FALSE(keychain.set("token", "value"));
  // A failed set leaves the in-memory view unchanged as well as the disk.
  EXPECT_FALSE(keychain.has("token"));
  // An empty key is refused.
  EXPECT_FALSE(keychain.set("", "value"));
}

// The tokens survive a launch that could not read the keychain (no
// descriptor left): a change while the file still cannot be read is refused
// and writes nothing; a later one reads the file again and applies on top of
// it, so no entry is lost, none replaced or removed comes back. A file that
// cannot be decoded is moved aside rather than replaced.
TEST_F(KeychainTest, AnUnreadableKeychainIsKeptAndADamagedOneMovedAside) {
  {
    Keychain first(file);
    ASSERT_TRUE(first.set("accessToken", "a-1"));
    ASSERT_TRUE(first.set("refreshToken", "r-1"));
    ASSERT_TRUE(first.set("deviceToken", "d-1"));
    ASSERT_TRUE(first.set("spare", "s-1"));
  }
  {
    std::optional<Keychain> starved;
    {
      testsupport::DescriptorLimit limit;
      ASSERT_TRUE(limit.active());
      // Built while no descriptor can be opened, so the existing file cannot be read. The instance
      // must remember this rather than treat the store as empty.
      starved.emplace(file);
    }
    // Reads do not retry the file: the view stays empty even after descriptors are available
    // again.
    EXPECT_FALSE(starved->has("refreshToken"));
    {
      testsupport::DescriptorLimit limit;
      ASSERT_TRUE(limit.active());
      // While still starved, changes are refused, so writing the empty view cannot wipe the four
      // stored tokens.
      EXPECT_FALSE(starved->set("accessToken", "a-2"));
      EXPECT_FALSE(starved->removeAll());
    }
    EXPECT_EQ(Keychain(file).get("accessToken"), "a-1");
    // With descriptors back, the first change rereads the file and applies on top of it.
    EXPECT_TRUE(starved->set("accessToken", "a-2"));
    EXPECT_TRUE(starved->set("refreshToken", "r-2"));
    EXPECT_TRUE(starved->remove("spare"));
    // deviceToken was never changed here; its value comes from the reread file.
    EXPECT_EQ(starved->get("deviceToken"), "d-1");
  }
  {
    Keychain next(file);
    EXPECT_EQ(next.get("accessToken"), "a-2");
    EXPECT_EQ(next.get("refreshToken"), "r-2");
    EXPECT_EQ(next.get("deviceToken"), "d-1");
    EXPECT_FALSE(next.has("spare"));
  }
  {
    std::optional<Keychain> starved;
    {
      testsupport::DescriptorLimit limit;
      ASSERT_TRUE(limit.active());
      starved.emplace(file);
    }
    // Descriptors are available again, so removeAll succeeds and clears what is on disk.
    EXPECT_TRUE(starved->removeAll());
    EXPECT_FALSE(Keychain(file).has("deviceToken"));
  }

  // Overwrites the file with bytes that cannot be decoded.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "not cbor";
  Keychain afresh(file);
  EXPECT_FALSE(afresh.has("refreshToken"));
  // The undecodable content is kept under the .unreadable suffix instead of being overwritten.
  EXPECT_EQ(contentOf(dir / "Keychain" / "keychain.cbor.unreadable"), "not cbor");
  EXPECT_TRUE(afresh.set("refreshToken", "r-3"));
  EXPECT_EQ(Keychain(file).get("refreshToken"), "r-3");
}

TEST_F(KeychainTest, InMemoryKeychainWritesNoFile) {
  Keychain keychain;
  EXPECT_TRUE(keychain.set("token", "value"));
  EXPECT_EQ(keychain.get("token"), "value");
  // A default-constructed store has no file path.
  EXPECT_FALSE(keychain.file());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
