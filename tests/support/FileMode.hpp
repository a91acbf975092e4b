#pragma once

#include <filesystem>

namespace testsupport {

// The permission bits of the file or folder at `path` (0600, 0700, ...); a
// failing look-up fails the test and answers 0.
int modeOf(const std::filesystem::path& path);

}  // namespace testsupport
