#include "VelmoraDemo/EventLineReader.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

namespace velmora {

namespace {

using platform::Dictionary;

constexpr std::array<std::string_view, 7> kKeptMembers = {
    "sample", "uuid", "odometer", "action", "identifier", "isMoving", "status"};
constexpr std::string_view kLocation = "location";
constexpr std::string_view kTimestamp = "timestamp";

// The parser's events: values are kept at the data's top level under a kept
// name, and the location's timestamp one level below; everything else is
// only counted in and out.
class KeptMembers {
 public:
  bool null() { return place(Dictionary(nullptr)); }
  bool boolean(bool value) { return place(Dictionary(value)); }
  bool number_integer(Dictionary::number_integer_t value) { return place(Dictionary(value)); }
  bool number_unsigned(Dictionary::number_unsigned_t value) { return place(Dictionary(value)); }
  bool number_float(Dictionary::number_float_t value, const std::string&) {
    return place(Dictionary(value));
  }
  bool string(std::string& value) { return place(Dictionary(std::move(value))); }
  bool binary(Dictionary::binary_t&) { return place(Dictionary(nullptr)); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      member_ = std::move(name);
    } else if (depth_ == 2 && inLocation_) {
      inner_ = std::move(name);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const std::exception&) { return false; }

  bool tooDeep() const { return tooDeep_; }
  Dictionary take() { return std::move(kept_); }

 private:
  static bool keptName(std::string_view name) {
    return std::find(kKeptMembers.begin(), kKeptMembers.end(), name) != kKeptMembers.end();
  }

  // A value begins at the current depth (a container before it is counted).
  bool place(Dictionary value) {
    if (depth_ == 0) {
      // The data itself, a scalar: nothing of it is read.
      return true;
    }
    if (depth_ == 1 && rootIsObject_) {
      if (member_ == kLocation) {
        // A location that is no object has no timestamp.
        kept_[std::string(kLocation)] = Dictionary::object();
      } else if (keptName(member_)) {
        kept_[member_] = std::move(value);
      }
    } else if (depth_ == 2 && inLocation_ && inner_ == kTimestamp) {
      kept_[std::string(kLocation)][std::string(kTimestamp)] = std::move(value);
    }
    return true;
  }

  bool open(bool isObject) {
    if (depth_ >= platform::kMaxNesting) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 0) {
      rootIsObject_ = isObject;
      kept_ = isObject ? Dictionary::object() : Dictionary(nullptr);
    } else {
      // Kept as a container of its kind, empty: the summary reads none.
      place(isObject ? Dictionary::object() : Dictionary::array());
      if (depth_ == 1 && rootIsObject_ && member_ == kLocation) {
        inLocation_ = isObject;
        inner_.clear();
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) {
      inLocation_ = false;
    }
    return true;
  }

  Dictionary kept_;
  size_t depth_ = 0;
  bool rootIsObject_ = false;
  bool inLocation_ = false;
  std::string member_;
  std::string inner_;
  bool tooDeep_ = false;
};

}  // namespace

EventLineReader::Result EventLineReader::read(std::string_view text) {
  KeptMembers members;
  Result result;
  try {
    result.parsed = Dictionary::sax_parse(text, &members);
  } catch (const std::exception&) {
    result.parsed = false;
  }
  result.tooDeep = members.tooDeep();
  if (result.parsed) {
    result.kept = members.take();
  }
  return result;
}

}  // namespace velmora
