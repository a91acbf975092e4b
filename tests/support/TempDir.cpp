/*
 * Creates a uniquely named folder under the system temp directory and removes its whole tree on
 * destruction, ignoring errors.
 */
#include "tests/support/TempDir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trailkeep-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer in place, so pattern then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(path_ / name) << text;
  return (path_ / name).string();
}

}  // namespace testsupport
