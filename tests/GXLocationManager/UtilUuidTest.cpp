/*
 * Checks the identifier generator and validator. Made identifiers are 36 characters of uppercase
 * hex in 8-4-4-4-12 groups, marked version 4 with a variant digit of 8, 9, A or B, and distinct
 * across draws and across a fork. isValid accepts either letter case but only the exact hyphenated
 * length and layout.
 */
#include "Platform/Foundation/Uuid.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

using platform::Uuid;

TEST(UtilUuidTest, MakesUpperCaseVersion4Identifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = Uuid::make();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t c = 0; c < id.size(); ++c) {
      // Positions 8, 13, 18 and 23 hold the four hyphens; every other character must be an
      // uppercase hex digit.
      if (c == 8 || c == 13 || c == 18 || c == 23) {
        ASSERT_EQ(id[c], '-') << id;
      } else {
        ASSERT_TRUE((id[c] >= '0' && id[c] <= '9') || (id[c] >= 'A' && id[c] <= 'F')) << id;
      }
    }
    // Index 14 holds the version digit and index 19 the variant digit.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(Uuid::isValid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Two processes that start from the same state (a fork copies it all, as two
// launches with equal seeds would) still draw different identifiers.
TEST(UtilUuidTest, AForkedProcessDrawsOtherIdentifiers) {
  // Drawing once before forking makes the generator set up whatever state it keeps, so the child
  // starts with a copy of it.
  Uuid::make();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = Uuid::make();
    ssize_t written = ::write(fds[1], id.data(), id.size());
    ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = Uuid::make();
  std::string theirs(36, '\0');
  size_t got = 0;
  pollfd ready{fds[0], POLLIN, 0};
  // Reading stops once all 36 bytes are in, when poll sees nothing for 10 seconds, or on a zero or
  // negative read from a closed pipe or an error.
  while (got < theirs.size() && ::poll(&ready, 1, 10000) == 1) {
    ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  // A child that has not delivered its identifier is killed, so waitpid below cannot block
  // forever.
  if (got < theirs.size()) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, theirs.size());
  EXPECT_TRUE(Uuid::isValid(theirs)) << theirs;
  EXPECT_NE(mine, theirs);
}

TEST(UtilUuidTest, IsValidTable) {
  const std::pair<const char*, bool> cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", false},
      {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},
      {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(Uuid::isValid(text), valid) << text;
  }
}

}  // namespace
