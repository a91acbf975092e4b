#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rn {

// Conversions between file paths and "file://" URLs, the form in which the
// host hands the bundle location to the script runtime. Pure functions, safe
// from any thread.
class FileURL {
 public:
  // "file://" followed by the absolute path, each byte outside the unreserved
  // set and "/" percent-encoded.
  static std::string fromPath(const std::filesystem::path& path);
  // The path of a "file://" URL (with an empty or "localhost" host); none for
  // another scheme, a remote host, a relative path or a broken escape.
  static std::optional<std::filesystem::path> toPath(const std::string& url);
};

}  // namespace rn
