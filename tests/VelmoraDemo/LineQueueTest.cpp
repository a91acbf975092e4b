// The queue that takes the script's console lines off the script's thread,
// and the reader that keeps only what the summary reads of an event line.

#include "VelmoraDemo/LineQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "VelmoraDemo/EventLineReader.hpp"

namespace {

using velmora::EventLineReader;
using velmora::LineQueue;

TEST(LineQueueTest, APushDoesNotWaitForItsHandlerAndLinesAreHandledInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> handled;
  LineQueue queue([&](const std::string& line, double, int) {
    // The first line holds the handler until the test lets it go.
    if (handled.empty()) {
      released.wait();
    }
    handled.push_back(line);
  });
  // Would block here, the test's thread standing for the script's, were the
  // handler run on the pushing thread.
  queue.push("first", 1, 1);
  queue.push("second", 2, 1);
  release.set_value();
  queue.drain();
  EXPECT_EQ(handled, (std::vector<std::string>{"first", "second"}));
}

TEST(EventLineReaderTest, KeepsOnlyWhatTheSummaryReads) {
  std::string extras = "[";
  for (int i = 0; i < 100000; ++i) {
    extras += (i == 0 ? "" : ",") + std::to_string(i);
  }
  extras += "]";
  auto read = EventLineReader::read(
      R"({"uuid":"first","extras":)" + extras +
      R"(,"odometer":12.5,"location":{"timestamp":"2026-12-16T07:00:00.000Z","coords":{"timestamp":1}},)"
      R"("isMoving":true,"uuid":"last","status":{"deep":[1]}})");
  ASSERT_TRUE(read.parsed);
  EXPECT_EQ(read.kept,
            platform::Dictionary::parse(R"({"uuid":"last","odometer":12.5,)"
                                        R"("location":{"timestamp":"2026-12-16T07:00:00.000Z"},)"
                                        R"("isMoving":true,"status":{}})"));
}

TEST(EventLineReaderTest, DataThatIsNoObjectOrNoJsonOrTooDeepIsSaidSo) {
  EXPECT_TRUE(EventLineReader::read("true").kept.is_null());
  EXPECT_TRUE(EventLineReader::read("[1,2]").parsed);
  EXPECT_FALSE(EventLineReader::read("{\"uuid\":").parsed);
  // Nested as deep as the bound is read; one level more is not.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(EventLineReader::read(nested(platform::kMaxNesting)).parsed);
  auto deep = EventLineReader::read(nested(platform::kMaxNesting + 1));
  EXPECT_FALSE(deep.parsed);
  EXPECT_TRUE(deep.tooDeep);
}

}  // namespace
