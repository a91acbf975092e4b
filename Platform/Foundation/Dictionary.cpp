#include "Platform/Foundation/Dictionary.hpp"

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace platform {

bool sameContent(const Dictionary& a, const Dictionary& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      return a.get<double>() == b.get<double>();
    }
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Dictionary& u = a.is_number_unsigned() ? a : b;
      const Dictionary& s = a.is_number_unsigned() ? b : a;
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
  return a == b;
}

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

namespace {

std::string nestingReason() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

}  // namespace

std::optional<std::string> unwritableReason(const Dictionary& value) {
  // Nesting first: the walk for non-finite numbers recurses.
  if (nestsDeeperThan(value)) {
    return nestingReason();
  }
  if (holdsNonFinite(value)) {
    return "a number JSON cannot hold (NaN or infinity)";
  }
  return std::nullopt;
}

namespace {

// Thrown from the parser's callback: the rest of the text is not read.
struct NestedTooDeep {};

}  // namespace

Dictionary parseWithinNesting(std::string_view text, std::string* error, bool* tooDeep) {
  if (tooDeep != nullptr) {
    *tooDeep = false;
  }
  try {
    return Dictionary::parse(text, [](int depth, Dictionary::parse_event_t event, Dictionary&) {
      // A container starting at `depth` is level `depth` + 1.
      if ((event == Dictionary::parse_event_t::object_start ||
           event == Dictionary::parse_event_t::array_start) &&
          static_cast<size_t>(depth) >= kMaxNesting) {
        throw NestedTooDeep{};
      }
      return true;
    });
  } catch (const NestedTooDeep&) {
    if (error != nullptr) {
      *error = nestingReason();
    }
    if (tooDeep != nullptr) {
      *tooDeep = true;
    }
  } catch (const std::exception& e) {
    if (error != nullptr) {
      *error = e.what();
    }
  }
  return Dictionary(Dictionary::value_t::discarded);
}

Dictionary parseMembersWithinNesting(std::string_view text, std::vector<std::string>& refused) {
  refused.clear();
  std::string member;
  bool inObject = false;
  Dictionary parsed = Dictionary::parse(
      text,
      [&](int depth, Dictionary::parse_event_t event, Dictionary& value) {
        if (event == Dictionary::parse_event_t::key && depth == 1) {
          member = value.get<std::string>();
          return true;
        }
        const bool starts = event == Dictionary::parse_event_t::object_start ||
                            event == Dictionary::parse_event_t::array_start;
        if (starts && depth == 0) {
          inObject = event == Dictionary::parse_event_t::object_start;
        }
        // A container starting at `depth` is level `depth` of its member, or
        // level `depth` + 1 of a value that is no object.
        const size_t level = static_cast<size_t>(depth) + (inObject ? 0 : 1);
        if (starts && level > kMaxNesting) {
          if (refused.empty() || refused.back() != member) {
            refused.push_back(member);
          }
          return false;
        }
        return true;
      },
      false);
  if (!parsed.is_object()) {
    if (!refused.empty()) {
      refused.clear();
      return Dictionary(Dictionary::value_t::discarded);
    }
    return parsed;
  }
  for (const std::string& name : refused) {
    parsed.erase(name);
  }
  return parsed;
}

}  // namespace platform
