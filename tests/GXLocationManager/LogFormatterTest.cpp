/*
 * Tests GXLogFormatter's text for one message: a tag prefix when the tag is known, otherwise a
 * level prefix, then the function name and the text, plus the boxed header layout. It also tests
 * GXLog's level-to-mask mapping and its filtering, where masked lines never reach a sink and their
 * format arguments are never evaluated. Each delivered message also records context, tag, function
 * name and whether it was asynchronous.
 */
#include "GXLocationManager/Log/GXLogFormatter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "GXLocationManager/Log/GXLog.hpp"

namespace {

using gx::GXLog;
using gx::LogFlag;
using gx::LogMessage;

// The function is fixed as start, so expected strings show where the function name is placed.
LogMessage line(LogFlag flag, std::string tag, std::string message = "hello") {
  LogMessage m;
  m.flag = flag;
  m.tag = std::move(tag);
  m.function = "start";
  m.message = std::move(message);
  return m;
}

TEST(LogFormatterTest, PrefixByTagThenByLevel) {
  struct Case {
    LogFlag flag;
    const char* tag;
    const char* expected;
  };
  // Known tags override the level's prefix. The dump tag prints the bare message with neither
  // prefix nor function. With an empty tag, Debug and Verbose share Info's prefix.
  const Case cases[] = {
      {LogFlag::Info, "notice", "\U0001F535start hello"},
      {LogFlag::Error, "ok", "\u2705start hello"},
      {LogFlag::Debug, "on", "\U0001F3BEstart hello"},
      {LogFlag::Warning, "off", "\U0001F534start hello"},
      {LogFlag::Error, "dump", "hello"},
      {LogFlag::Error, "", "\u203C\uFE0Fstart hello"},
      {LogFlag::Warning, "", "\u26A0\uFE0Fstart hello"},
      {LogFlag::Info, "", "\u2139\uFE0Fstart hello"},
      {LogFlag::Debug, "", "\u2139\uFE0Fstart hello"},
      {LogFlag::Verbose, "", "\u2139\uFE0Fstart hello"},
  };
  gx::GXLogFormatter formatter;
  for (const auto& c : cases) {
    EXPECT_EQ(formatter.formatLogMessage(line(c.flag, c.tag)), c.expected) << c.tag;
  }
}

TEST(LogFormatterTest, HeaderIsABoxOfFourLines) {
  // 59 bar characters form the top and bottom edges. The leading newline gives the box an empty
  // first line, and the bottom edge has no trailing newline.
  std::string bar;
  for (int i = 0; i < 59; ++i) {
    bar += "\u2550";
  }
  const std::string expected = "\n\u2554" + bar + "\n\u2551 start hello world\n\u255A" + bar;
  EXPECT_EQ(gx::GXLogFormatter().formatLogMessage(line(LogFlag::Info, "header", "hello world")),
            expected);
}

TEST(LogLevelMaskTest, LevelsMapToMasks) {
  // Levels 1 to 5 open the low n bits (2^n - 1, so 4 gives 15). Level 0 closes everything, and 6
  // or more or any negative level opens all bits.
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 0},
      {1, 1},
      {2, 3},
      {3, 7},
      {4, 15},
      {5, 31},
      {6, 0xFFFFFFFFu},
      {7, 0xFFFFFFFFu},
      {-1, 0xFFFFFFFFu},
      {INT64_MIN, 0xFFFFFFFFu},
  };
  for (const auto& [level, mask] : cases) {
    EXPECT_EQ(GXLog::maskForLevel(level), mask) << level;
  }
}

TEST(LogLevelMaskTest, LinesBelowTheMaskAreNeitherFormattedNorSeen) {
  // The singleton is shared by every test in the process, so it is reset on entry and again on
  // exit.
  GXLog::resetForTesting();
  GXLog& log = GXLog::sharedInstance();
  log.setSystemLogEnabled(false);
  std::vector<std::string> seen;
  auto sink = log.addSink([&](const LogMessage& m) { seen.push_back(m.message); });
  int formatted = 0;
  // Counts evaluations, so the check below proves a masked line's arguments are skipped.
  auto counted = [&] {
    ++formatted;
    return "x";
  };
  log.setLogLevel(3);
  GXLogError("e {}", counted());
  GXLogWarn("w {}", counted());
  GXLogInfo("i {}", counted());
  GXLogDebug("d {}", counted());
  GXLogVerbose("v {}", counted());
  EXPECT_EQ(seen, (std::vector<std::string>{"e x", "w x", "i x"}));
  EXPECT_EQ(formatted, 3) << "arguments of a masked line are never evaluated";

  seen.clear();
  // -1 opens all bits, so verbose and tagged debug lines pass too.
  log.setLogLevel(-1);
  GXLogVerbose("v");
  GXLogTagged(Debug, Header, "h {}", 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"v", "h 1"}));
  log.removeSink(sink);
  GXLog::resetForTesting();
}

TEST(LogLevelMaskTest, LineCarriesContextFunctionAndSynchrony) {
  GXLog::resetForTesting();
  GXLog& log = GXLog::sharedInstance();
  log.setSystemLogEnabled(false);
  log.setLogLevel(5);
  std::vector<LogMessage> seen;
  auto sink = log.addSink([&](const LogMessage& m) { seen.push_back(m); });
  // The tagged line carries its tag's context and is asynchronous, while a plain line has context
  // 0 and is synchronous.
  GXLogTagged(Info, On, "{}", "tagged");
  GXLogError("plain");
  // The sink is removed before checking, so seen holds exactly these two messages.
  log.removeSink(sink);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].context, 2905);
  EXPECT_EQ(seen[0].tag, "on");
  EXPECT_TRUE(seen[0].asynchronous);
  EXPECT_EQ(seen[0].function, "TestBody");
  EXPECT_EQ(seen[1].context, 0);
  EXPECT_FALSE(seen[1].asynchronous);
  EXPECT_EQ(seen[1].flag, LogFlag::Error);
}

}  // namespace
