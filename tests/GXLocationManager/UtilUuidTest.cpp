#include "Platform/Foundation/Uuid.hpp"

#include <gtest/gtest.h>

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
      if (c == 8 || c == 13 || c == 18 || c == 23) {
        ASSERT_EQ(id[c], '-') << id;
      } else {
        ASSERT_TRUE((id[c] >= '0' && id[c] <= '9') || (id[c] >= 'A' && id[c] <= 'F')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(Uuid::isValid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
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
