#include "Platform/Sim/ScenarioText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include "Platform/Foundation/CivilDays.hpp"

namespace platform::sim {

namespace {

// Scenario files are small; anything larger is a mistake.
constexpr std::streamoff kMaximumFile = 64 << 20;

bool digits(const std::string& s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) {
    return false;
  }
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

bool ScenarioText::readFile(const std::string& path, std::string& text, Error& error) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    error = Error{kErrorDomain, 2, path + ": cannot be read", Dictionary::object()};
    return false;
  }
  std::streamoff size = file.tellg();
  if (size < 0 || size > kMaximumFile) {
    error =
        Error{kErrorDomain, 2, path + ": is too large for a scenario file", Dictionary::object()};
    return false;
  }
  file.seekg(0);
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

int ScenarioText::lineAt(const std::string& text, ptrdiff_t offset) {
  size_t end = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), text.size());
  return 1 + static_cast<int>(
                 std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

Error ScenarioText::error(const std::string& name, int line, const std::string& message) {
  Dictionary info = Dictionary::object();
  info["file"] = name;
  info["line"] = line;
  return Error{kErrorDomain, 1, name + ":" + std::to_string(line) + ": " + message, info};
}

std::optional<double> ScenarioText::number(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) {
    return std::nullopt;
  }
  const char* first = text.data() + start;
  const char* last = text.data() + end + 1;
  if (*first == '+') {
    ++first;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ScenarioText::isoTime(const std::string& raw) {
  size_t start = raw.find_first_not_of(" \t\r\n");
  size_t end = raw.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) {
    return std::nullopt;
  }
  std::string s = raw.substr(start, end - start + 1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t i = 19;
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    double scale = 0.1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      fraction += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    if (j == i + 1) {
      return std::nullopt;
    }
    i = j;
  }
  int offset = 0;
  if (i < s.size()) {
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
      offset = 0;
    } else if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && s[i + 3] == ':') {
      int oh = 0, om = 0;
      if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  int64_t days =
      CivilDays::fromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

}  // namespace platform::sim
