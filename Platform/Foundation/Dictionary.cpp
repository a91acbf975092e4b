/*
 * Helpers for Dictionary values: content equality across numeric kinds, detection of NaN and
 * infinity, and a non-recursive depth check. unwritableReason combines the last two, and the two
 * parse functions forward to JsonReader.
 */
#include "Platform/Foundation/Dictionary.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "Platform/Foundation/JsonReader.hpp"

namespace platform {

bool sameContent(const Dictionary& a, const Dictionary& b) {
  if (a.is_number() && b.is_number()) {
    // A float on either side makes both compare as doubles, so 1 equals 1.0.
    if (a.is_number_float() || b.is_number_float()) {
      return a.get<double>() == b.get<double>();
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Dictionary& u = a.is_number_unsigned() ? a : b;
      const Dictionary& s = a.is_number_unsigned() ? b : a;
      // A negative signed value never matches an unsigned one; without this check, -1 cast to
      // uint64_t would equal 18446744073709551615.
      int64_t signedValue = s.get<int64_t>();
      return signedValue >= 0 && static_cast<uint64_t>(signedValue) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // Once the sizes agree, object members are matched by key rather than by position, so member
    // order does not matter.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameContent(it.value(), *other)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameContent(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  // Remaining kinds, such as strings, booleans and null, use the library's own equality.
  return a == b;
}

// Recurses once per nesting level, which is why unwritableReason checks depth first.
bool holdsNonFinite(const Dictionary& value) {
  switch (value.type()) {
    case Dictionary::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Dictionary::value_t::object:
    case Dictionary::value_t::array:
      for (const auto& element : value) {
        if (holdsNonFinite(element)) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

bool nestsDeeperThan(const Dictionary& value, size_t levels) {
  if (!value.is_structured()) {
    return false;
  }
  if (levels == 0) {
    return true;
  }
  // The open containers from the top down, each with its next member.
  std::vector<std::pair<const Dictionary*, Dictionary::const_iterator>> open;
  // The value itself is level 1, and open.size() is the depth of the container being walked. A
  // structured member seen when open.size() >= levels would therefore sit at level levels + 1.
  // With levels 1, [[]] answers true and [] answers false; a scalar is never too deep.
  open.emplace_back(&value, value.cbegin());
  while (!open.empty()) {
    auto& [container, next] = open.back();
    if (next == container->cend()) {
      open.pop_back();
      continue;
    }
    const Dictionary& member = *next;
    ++next;
    if (member.is_structured()) {
      if (open.size() >= levels) {
        return true;
      }
      open.emplace_back(&member, member.cbegin());
    }
  }
  return false;
}

std::optional<std::string> unwritableReason(const Dictionary& value) {
  // Nesting first: the walk for non-finite numbers recurses.
  if (nestsDeeperThan(value)) {
    return tooDeepReason();
  }
  if (holdsNonFinite(value)) {
    return "a number JSON cannot hold (NaN or infinity)";
  }
  return std::nullopt;
}

Dictionary parseWithinNesting(std::string_view text, std::string* error, bool* tooDeep) {
  return JsonReader::read(text, error, tooDeep);
}

Dictionary parseMembersWithinNesting(std::string_view text, std::vector<std::string>& refused) {
  return JsonReader::readMembers(text, refused);
}

}  // namespace platform
