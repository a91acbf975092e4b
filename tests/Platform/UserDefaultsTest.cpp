/*
 * Exercises the persistent key-value store UserDefaults against a temporary folder: values of each
 * kind are written, then read back by a second instance over the same file after synchronize,
 * after destruction or after a background write. The fixture's TempDir owns the folder, and every
 * test points its store at prefs/defaults.cbor inside it, so the parent folder does not exist
 * until the store creates it. Other tests cover file modes and whole-file replacement seen by a
 * concurrent reader, failure reporting, and damaged or unreadable files with bounded aside copies.
 * The rest cover getter conversions, concurrent writers and redirection of the shared standard
 * store.
 */
#include "Platform/Foundation/UserDefaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/PrivateFile.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/FileMode.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Dictionary;
using platform::UserDefaults;
using testsupport::modeOf;

// Collects the plain names in a folder and sorts them, so the result compares equal to an expected
// vector whatever order the directory iteration yields; the tests use it to prove that no
// temporary or extra file remains.
std::vector<std::string> entriesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Declared before file on purpose: members initialize in declaration order, and file is built
  // from dir.
  testsupport::TempDir dir;
  std::filesystem::path file = dir / "prefs" / "defaults.cbor";

  // Writes one key per value kind with edge values: the lowest int32, an int64 of 2^53 + 1 that a
  // double cannot hold exactly, a string with non-ASCII text, quotes and a newline, and bytes with
  // embedded zeros.
  static void fillEveryKind(UserDefaults& defaults) {
    defaults.setBool("bool", true);
    // -2147483647 - 1 produces INT32_MIN without a literal that overflows int before negation.
    defaults.setInt32("int32", -2147483647 - 1);
    defaults.setInt64("int64", 9007199254740993LL);
    defaults.setInt64("positive", 42);
    defaults.setDouble("double", 0.1);
    defaults.setDouble("wholeDouble", 3.0);
    defaults.setString("string", "Grüße \"quoted\"\n");
    defaults.setData("data", {0x00, 0xFF, 0x10, 0x00});
    defaults.setObject("dictionary", Dictionary::parse(R"({"z": 1, "a": [true, 2.5, "x"]})"));
  }

  // Checks every value written by fillEveryKind; EXPECT_EQ on doubles demands an exact round trip,
  // so 0.1 must come back bit for bit.
  static void expectEveryKind(const UserDefaults& defaults) {
    EXPECT_TRUE(defaults.boolForKey("bool"));
    EXPECT_EQ(defaults.int32ForKey("int32"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(defaults.int64ForKey("int64"), 9007199254740993LL);
    EXPECT_EQ(defaults.int64ForKey("positive"), 42);
    EXPECT_EQ(defaults.doubleForKey("double"), 0.1);
    EXPECT_EQ(defaults.stringForKey("string"), "Grüße \"quoted\"\n");
    EXPECT_EQ(defaults.dataForKey("data"), (UserDefaults::Bytes{0x00, 0xFF, 0x10, 0x00}));
    auto dictionary = defaults.dictionaryForKey("dictionary");
    ASSERT_TRUE(dictionary);
    // The expected text keeps z before a, as inserted, so the stored dictionary must keep key
    // order rather than sort it, and must drop the whitespace.
    EXPECT_EQ(dictionary->dump(), R"({"z":1,"a":[true,2.5,"x"]})");
    // Kinds survive: a whole double stays a double, a positive integer an integer.
    EXPECT_TRUE(defaults.objectForKey("wholeDouble")->is_number_float());
    EXPECT_TRUE(defaults.objectForKey("positive")->is_number_integer());
    // A positive value set through setInt64 must come back signed, not as an unsigned number after
    // decoding.
    EXPECT_FALSE(defaults.objectForKey("positive")->is_number_unsigned());
    EXPECT_TRUE(defaults.objectForKey("data")->is_binary());
  }
};

TEST_F(UserDefaultsTest, EveryKindSurvivesTheNextLaunch) {
  {
    UserDefaults first(file);
    fillEveryKind(first);
    expectEveryKind(first);
    // second opens the file while first is still alive, so it can only see what synchronize put on
    // disk.
    EXPECT_TRUE(first.synchronize());
    UserDefaults second(file);
    expectEveryKind(second);
  }
  // Destruction writes what is pending without an explicit synchronize.
  {
    UserDefaults first(file);
    first.setString("late", "written at the end");
    first.removeObjectForKey("bool");
  }
  UserDefaults next(file);
  EXPECT_EQ(next.stringForKey("late"), "written at the end");
  EXPECT_FALSE(next.hasKey("bool"));
  // int64 comes from the first block: the second session loaded it and wrote it back along with
  // its own changes, so the destructor's write carries the whole store.
  EXPECT_TRUE(next.hasKey("int64"));
}

// Only a set is made, never a synchronize; the loop polls for up to ten seconds for the background
// write to create the file.
TEST_F(UserDefaultsTest, WritesBehindWithoutSynchronize) {
  UserDefaults defaults(file);
  defaults.setInt64("odometer", 1234);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // If the deadline passes with no file, the reader starts empty and the check fails with 0, the
  // answer for a missing key.
  UserDefaults reader(file);
  EXPECT_EQ(reader.int64ForKey("odometer"), 1234);
}

// Twenty synchronized writes in a row must each replace the file without a temporary sibling, and
// the file and the folder the store created must be owner-only.
TEST_F(UserDefaultsTest, FileIsPrivateAndNoTemporaryIsLeftBehind) {
  UserDefaults defaults(file);
  for (int i = 0; i < 20; ++i) {
    defaults.setInt32("counter", i);
    ASSERT_TRUE(defaults.synchronize());
  }
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(file.parent_path()), 0700);
  EXPECT_EQ(entriesIn(file.parent_path()), std::vector<std::string>{"defaults.cbor"});
}

// A second thread reads the file in a loop while the main thread rewrites it 200 times, so any
// write that is not a whole-file replacement shows up as a failed read or a document without seed.
TEST_F(UserDefaultsTest, ReaderNeverSeesAPartialFile) {
  UserDefaults defaults(file);
  defaults.setString("seed", "x");
  ASSERT_TRUE(defaults.synchronize());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> damaged{0};
  std::thread reader([&] {
    while (!done) {
      auto bytes = platform::PrivateFile::read(file);
      if (!bytes) {
        ++damaged;
        continue;
      }
      // The last argument turns off exceptions, so a torn document yields a non-object value that
      // the next check counts as damaged.
      Dictionary document = Dictionary::from_cbor(*bytes, true, false);
      if (!document.is_object() || !document.contains("seed")) {
        ++damaged;
      }
      // Every pass counts, damaged or not; reads above zero only proves that the reader ran at
      // least once during the writes.
      ++reads;
    }
  });
  std::string growing;
  for (int i = 0; i < 200; ++i) {
    // Round i appends 512 copies of the letter 'a' + i % 26, e.g. round 27 appends 'b's, so the
    // payload grows to 102400 bytes.
    growing.append(512, static_cast<char>('a' + i % 26));
    defaults.setString("payload", growing);
    ASSERT_TRUE(defaults.synchronize());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
}

TEST_F(UserDefaultsTest, FailedWriteKeepsValuesAndReportsFalse) {
  // A regular file where the folder should be: nothing can be written there.
  std::ofstream(dir / "blocker") << "not a folder";
  UserDefaults defaults(dir / "blocker" / "defaults.cbor");
  defaults.setString("kept", "in memory");
  EXPECT_FALSE(defaults.synchronize());
  // The failed write leaves the value readable from memory.
  EXPECT_EQ(defaults.stringForKey("kept"), "in memory");
  // Only the blocker is in the temp folder, so the failed write left no partial file or temporary
  // anywhere.
  EXPECT_EQ(entriesIn(dir.path()), std::vector<std::string>{"blocker"});
}

TEST_F(UserDefaultsTest, DamagedFileCountsAsEmptyAndIsReplaced) {
  std::filesystem::create_directories(file.parent_path());
  // Bytes that do not decode as a complete store.
  std::ofstream(file, std::ios::binary) << "\xbf\x63partial";
  UserDefaults defaults(file);
  // Decoding fails, yet construction succeeds with no keys.
  EXPECT_TRUE(defaults.allKeys().empty());
  defaults.setBool("fresh", true);
  ASSERT_TRUE(defaults.synchronize());
  // A fresh store reads the new value, so synchronize replaced the damaged content.
  EXPECT_TRUE(UserDefaults(file).boolForKey("fresh"));
}

// A file that is there but cannot be read at launch (no descriptor left)
// is kept whole: the store starts empty, says it cannot write and writes
// nothing, and the next launch finds every value.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  {
    UserDefaults first(file);
    fillEveryKind(first);
    ASSERT_TRUE(first.synchronize());
  }
  // Console lines are captured so the test can check the reason logged for the failed read.
  platform::Console::shared().startCapture();
  {
    // optional lets the store be built inside the descriptor limit's scope and still be used after
    // the limit is lifted.
    std::optional<UserDefaults> starved;
    {
      testsupport::DescriptorLimit limit;
      ASSERT_TRUE(limit.active());
      starved.emplace(file);
    }
    EXPECT_TRUE(starved->allKeys().empty());
    starved->setBool("bool", false);
    // Descriptors are back by now, yet the store still refuses, because a write would replace the
    // intact file with the near-empty state in memory.
    EXPECT_FALSE(starved->synchronize());
  }
  const std::vector<std::string> lines = platform::Console::shared().stopCapture();
  // EMFILE is the errno for a process that has no descriptor left.
  const std::string reason = fmt::format("errno {}", EMFILE);
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(),
                  [&](const std::string& line) { return line.find(reason) != std::string::npos; }))
      << "no line names " << reason;
  UserDefaults next(file);
  // Every earlier value survives, bool still true despite the set to false above.
  expectEveryKind(next);
}

// A file that reads but holds no store is moved aside, never lost, and the
// store starts afresh.
TEST_F(UserDefaultsTest, AFileThatCannotBeDecodedIsMovedAside) {
  std::filesystem::create_directories(file.parent_path());
  const std::string damaged = "\xbf\x63partial";
  std::ofstream(file, std::ios::binary) << damaged;
  UserDefaults defaults(file);
  EXPECT_TRUE(defaults.allKeys().empty());
  // The aside copy sits next to the store with .unreadable appended and holds the damaged bytes
  // unchanged.
  auto aside = platform::PrivateFile::read(dir / "prefs" / "defaults.cbor.unreadable");
  ASSERT_TRUE(aside);
  EXPECT_EQ(std::string(aside->begin(), aside->end()), damaged);
  defaults.setBool("fresh", true);
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_TRUE(UserDefaults(file).boolForKey("fresh"));
}

// Each damaged file in turn gets a copy of its own: the first, which held
// the user's settings, is never replaced by a later one that held only what
// was written after it. The copies are bounded; past the bound the newest
// takes the last place.
TEST_F(UserDefaultsTest, EveryDamagedFileKeepsItsOwnAsideCopyUpToTheBound) {
  std::filesystem::create_directories(file.parent_path());
  const int bound = platform::PrivateFile::kMaxAsideCopies;
  // Each round writes different damaged content, the same leading bytes followed by its number, so
  // each copy can be traced to its round.
  auto damaged = [](int n) {
    return fmt::format(
        "\xbf\x63"
        "damaged {}",
        n);
  };
  // Round 1's copy takes the bare .unreadable name; later rounds add .2, .3 and so on.
  auto copyName = [](int n) {
    return n == 1 ? std::string("defaults.cbor.unreadable")
                  : fmt::format("defaults.cbor.unreadable.{}", n);
  };
  // Runs bound + 2 rounds: the first bound rounds fill every slot, and the two extra rounds each
  // land in the last one.
  for (int n = 1; n <= bound + 2; ++n) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged(n);
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.allKeys().empty()) << n;
    defaults.setInt32("written after", n);
    ASSERT_TRUE(defaults.synchronize());
    // In the first two rounds, round 2 must add its own copy and leave round 1's as it was.
    if (n <= 2) {
      for (int kept = 1; kept <= n; ++kept) {
        auto copy = platform::PrivateFile::read(file.parent_path() / copyName(kept));
        ASSERT_TRUE(copy) << copyName(kept);
        EXPECT_EQ(std::string(copy->begin(), copy->end()), damaged(kept));
      }
    }
  }
  // In the end the folder holds the store plus exactly bound copies, none beyond.
  std::vector<std::string> expected = {"defaults.cbor"};
  for (int n = 1; n <= bound; ++n) {
    expected.push_back(copyName(n));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesIn(file.parent_path()), expected);
  // Slots below the bound keep their own rounds; the newer rounds never overwrite them.
  for (int n = 1; n < bound; ++n) {
    auto copy = platform::PrivateFile::read(file.parent_path() / copyName(n));
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(copy->begin(), copy->end()), damaged(n));
  }
  auto last = platform::PrivateFile::read(file.parent_path() / copyName(bound));
  ASSERT_TRUE(last);
  // The last slot holds the newest round, e.g. with a bound of 5 slot 5 ends with round 7's bytes,
  // having held rounds 5 and 6 before.
  EXPECT_EQ(std::string(last->begin(), last->end()), damaged(bound + 2));
}

TEST_F(UserDefaultsTest, GettersConvertNumbersAndAnswerDefaultsOtherwise) {
  // With no path the store keeps values in memory only, as file() confirms at the end.
  UserDefaults defaults;
  defaults.setDouble("negative", -2.9);
  defaults.setDouble("huge", 1e300);
  defaults.setDouble("nan", std::nan(""));
  defaults.setInt64("big", 5000000000LL);
  defaults.setBool("yes", true);
  defaults.setString("text", "12");
  defaults.setObject("list", Dictionary::array({1, 2}));

  // A double converts toward zero: -2.9 gives -2.
  EXPECT_EQ(defaults.int64ForKey("negative"), -2);
  // Out-of-range values clamp, 1e300 to INT64_MAX and 5e9 to INT32_MAX below, while NaN gives 0.
  EXPECT_EQ(defaults.int64ForKey("huge"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(defaults.int64ForKey("nan"), 0);
  EXPECT_EQ(defaults.int32ForKey("big"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(defaults.doubleForKey("big"), 5e9);
  EXPECT_EQ(defaults.int32ForKey("yes"), 1);
  // A nonzero number counts as true, but a string, even "12", is neither true nor a number.
  EXPECT_TRUE(defaults.boolForKey("negative"));
  EXPECT_FALSE(defaults.boolForKey("text"));
  EXPECT_EQ(defaults.int64ForKey("text"), 0);
  // Typed getters answer empty for another kind; an array is no dictionary, yet objectForKey
  // returns it unchanged.
  EXPECT_FALSE(defaults.stringForKey("big"));
  EXPECT_FALSE(defaults.dictionaryForKey("list"));
  EXPECT_EQ(defaults.objectForKey("list"), Dictionary::array({1, 2}));
  EXPECT_FALSE(defaults.dataForKey("text"));

  EXPECT_FALSE(defaults.hasKey("missing"));
  EXPECT_FALSE(defaults.boolForKey("missing"));
  EXPECT_EQ(defaults.int64ForKey("missing"), 0);
  EXPECT_EQ(defaults.doubleForKey("missing"), 0.0);
  EXPECT_FALSE(defaults.objectForKey("missing"));

  // Setting a null Dictionary removes the key.
  defaults.setObject("text", Dictionary());
  EXPECT_FALSE(defaults.hasKey("text"));
  // With no file there is nothing to write, and synchronize reports success.
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_FALSE(defaults.file());
}

// Four threads set 250 distinct keys each and synchronize at every 50th, so all 1000 keys must
// reach the file with no set lost to an interleaved flush.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  UserDefaults defaults(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&defaults, t] {
      for (int i = 0; i < 250; ++i) {
        defaults.setInt32(fmt::format("k{}-{}", t, i), i);
        if (i % 50 == 0) {
          // The result is ignored here; only the final synchronize after the joins is checked.
          defaults.synchronize();
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  ASSERT_TRUE(defaults.synchronize());
  UserDefaults next(file);
  EXPECT_EQ(next.allKeys().size(), 1000u);
  EXPECT_EQ(next.int32ForKey("k3-249"), 249);
}

TEST_F(UserDefaultsTest, StandardStoreCanBePointedAtATestFile) {
  // Pointing Paths at a folder under dir lets the check below see whether the standard store
  // created anything there.
  platform::Paths::shared().useRoot(dir / "device");
  UserDefaults::resetStandardForTesting(file);
  UserDefaults& standard = UserDefaults::standard();
  // Named first, the test file is the only place the store touches.
  EXPECT_FALSE(std::filesystem::exists(dir / "device"));
  platform::Paths::shared().useSystemRoot();
  EXPECT_EQ(standard.file(), file);
  EXPECT_TRUE(standard.allKeys().empty());
  standard.setString("GXLocationManager:config", "archived");

  // A new launch over the same file reads what the last one held.
  UserDefaults::resetStandardForTesting(file);
  EXPECT_EQ(standard.stringForKey("GXLocationManager:config"), "archived");
  // A reference taken before the new launch reaches the store of the new one.
  UserDefaults::standard().setString("relaunched", "yes");
  EXPECT_EQ(standard.stringForKey("relaunched"), "yes");

  // With nullopt the standard store keeps values in memory only: earlier values are gone, and
  // synchronize writes nothing to the file.
  UserDefaults::resetStandardForTesting(std::nullopt);
  EXPECT_FALSE(standard.hasKey("GXLocationManager:config"));
  standard.setBool("memoryOnly", true);
  EXPECT_TRUE(standard.synchronize());
  EXPECT_FALSE(UserDefaults(file).hasKey("memoryOnly"));
}

}  // namespace
