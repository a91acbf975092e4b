/*
 * Answers a path's permission bits by stat with the file-type bits masked away; `info` stays
 * zeroed on failure, giving 0.
 */
#include "tests/support/FileMode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace testsupport {

int modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<int>(info.st_mode & 0777);
}

}  // namespace testsupport
