/*
 * Converts between filesystem paths and file URLs with its own percent-encoding. fromPath makes
 * the path absolute and lexically normal, keeps unreserved bytes and slashes, and escapes every
 * other byte as %XX in upper-case hex. toPath checks the scheme and an optional localhost host,
 * requires an absolute path and decodes the escapes, refusing malformed ones.
 */
#include "Platform/ReactNative/FileURL.hpp"

namespace rn {

namespace {

constexpr const char* kScheme = "file://";
constexpr const char* kHex = "0123456789ABCDEF";

// '/' is kept literal so the path separators stay readable in the URL.
bool unreserved(unsigned char c) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string FileURL::fromPath(const std::filesystem::path& path) {
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  std::string url = kScheme;
  // Reading bytes as unsigned char keeps values above 127 non-negative, so c >> 4 always indexes
  // kHex within range; a space (0x20) becomes %20.
  for (unsigned char c : absolute) {
    if (unreserved(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
  return url;
}

std::optional<std::filesystem::path> FileURL::toPath(const std::string& url) {
  std::string scheme = kScheme;
  if (url.compare(0, scheme.size(), scheme) != 0) {
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  std::string localhost = "localhost";
  // Only the literal host localhost is stripped; any other host leaves text not starting with '/',
  // which the next check refuses.
  if (rest.compare(0, localhost.size(), localhost) == 0) {
    rest = rest.substr(localhost.size());
  }
  if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    // An escape needs two characters after '%': for "/%4", i is 1, i + 2 equals the size 3, and
    // the URL is refused.
    if (i + 2 >= rest.size()) {
      return std::nullopt;
    }
    int high = hexValue(rest[i + 1]);
    int low = hexValue(rest[i + 2]);
    // %00 is refused so the decoded path never holds a NUL byte; either case of hex digit is
    // accepted, so %2f and %2F both give '/'.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return std::nullopt;
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return std::filesystem::path(decoded);
}

}  // namespace rn
