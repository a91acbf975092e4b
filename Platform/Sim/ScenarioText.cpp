/*
 * Reads scenario files and parses their pieces without the locale. readFile loads a bounded
 * regular file, lineAt turns a byte offset into a line number that error puts into a "name:line:
 * message" error, and number and isoTime read decimal values and ISO 8601 moments. The digits
 * helper reads the fixed-width fields of isoTime. Each function works only on its arguments.
 */
#include "Platform/Sim/ScenarioText.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/CivilDays.hpp"
#include "Platform/Foundation/UniqueFd.hpp"

namespace platform::sim {

namespace {

// Reads exactly `count` decimal digits starting at `at` into `out`. It fails if the text ends
// first or any byte is not 0–9, and `out` is then left untouched, so a sign or a space in the
// field fails.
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

bool ScenarioText::readFile(const std::string& path, std::string& text, Error& error,
                            size_t limit) {
  // Read failures get code 2, apart from the code 1 that error gives to parse failures.
  auto fail = [&](const std::string& why) {
    error = Error{kErrorDomain, 2, path + ": " + why, Dictionary::object()};
    return false;
  };
  // Non-blocking, so that a FIFO with no writer cannot hold the open; a
  // FIFO or a device never ends, so only a regular file is read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat facts {};
  if (!fd.valid() || fstat(fd.get(), &facts) != 0) {
    return fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISDIR(facts.st_mode)) {
    return fail("is a directory, not a file");
  }
  if (!S_ISREG(facts.st_mode)) {
    return fail("is not a regular file");
  }
  // Read up to one byte past the limit: a file that grows while it is read
  // is caught too.
  const std::string tooLarge =
      "is larger than " + std::to_string(limit >> 20) + " MiB, more than the app reads";
  if (static_cast<uintmax_t>(facts.st_size) > limit) {
    return fail(tooLarge);
  }
  text.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) {
      return true;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > limit) {
      return fail(tooLarge);
    }
  }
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
  // from_chars takes no leading plus, so one is skipped here; the surrounding spaces are already
  // cut off by the bounds above.
  if (*first == '+') {
    ++first;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole trimmed text must be consumed, so "3 m" fails, and the "inf" and "nan" that
  // from_chars accepts are turned away by the finiteness test.
  if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ScenarioText::isoTime(const std::string& raw, bool* wellFormed) {
  bool formed = false;
  // Without a caller's flag the function writes into a local, so the rest can set the flag
  // unconditionally.
  if (wellFormed == nullptr) {
    wellFormed = &formed;
  }
  *wellFormed = false;
  size_t start = raw.find_first_not_of(" \t\r\n");
  size_t end = raw.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) {
    return std::nullopt;
  }
  std::string s = raw.substr(start, end - start + 1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fixed positions: a 4-digit year, then separators at 4, 7, 10, 13 and 16; the date and the time
  // may be split by T, t or a space.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t i = 19;
  double fraction = 0;
  // A fraction needs at least one digit after the point. Its digits add 0.1, 0.01 and so on, so
  // ".25" gives 0.25.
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
      if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om)) {
        return std::nullopt;
      }
      // A zone such as +24:00 has the right shape, so the text counts as well formed although no
      // moment is returned.
      if (oh > 23 || om > 59) {
        *wellFormed = true;
        return std::nullopt;
      }
      // The offset is subtracted at the end: "+01:00" gives 3600, so 12:00+01:00 becomes 11:00
      // UTC.
      offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // The form is right from here on; what is left is whether such a moment
  // exists.
  *wellFormed = true;
  // Day 31 passes here for every month, and the round trip below catches the rest. Second 60 is
  // let through and lands on the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  int64_t days =
      CivilDays::fromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A day past the month's end (2027-02-31) would roll into the next month:
  // only a date that reads back the same is a real one.
  int64_t backYear = 0;
  unsigned backMonth = 0;
  unsigned backDay = 0;
  CivilDays::toCivil(days, backYear, backMonth, backDay);
  if (backYear != year || backMonth != static_cast<unsigned>(month) ||
      backDay != static_cast<unsigned>(day)) {
    return std::nullopt;
  }
  // For example, 1970-01-02T00:00:01.5Z gives 1 × 86400 + 1 − 0 + 0.5 = 86401.5.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

}  // namespace platform::sim
