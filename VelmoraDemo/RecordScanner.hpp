#pragma once

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Finds the location records of a post's body in one pass over its text,
// building no tree of it: where each record's text lies and its uuid. The
// body is `{"location": record}`, `{"location": [records]}` or `[records]`;
// a member named twice counts as its last value, as a tree would keep it.
//
// Reading ends at the first level beyond `maxDepth` or record beyond
// `maxRecords`, so what a body costs is bounded by them; a record that is
// no object with a string "uuid" is noted and reading goes on, so that a
// body also beyond a bound is refused for that.
class RecordScanner {
 public:
  enum class Verdict { Records, NotJson, TooDeep, TooMany, NotARecord, NoRecords };
  // A record: its text is the body's bytes [begin, end).
  struct Found {
    size_t begin = 0;
    size_t end = 0;
    std::string uuid;
  };

  RecordScanner(size_t maxDepth, size_t maxRecords);

  // Reads `body` from the start; `found()` holds its records when this
  // answers `Records`.
  Verdict scan(const std::string& body);
  std::vector<Found>& found() { return found_; }

  // The reader's events. Each answers false to end the reading.
  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool Int(int) { return scalar(); }
  bool Uint(unsigned) { return scalar(); }
  bool Int64(int64_t) { return scalar(); }
  bool Uint64(uint64_t) { return scalar(); }
  bool Double(double) { return scalar(); }
  bool RawNumber(const char* text, unsigned length, bool copy);
  bool String(const char* text, unsigned length, bool copy);
  bool Key(const char* text, unsigned length, bool copy);
  bool StartObject() { return open(true); }
  bool EndObject(unsigned members);
  bool StartArray() { return open(false); }
  bool EndArray(unsigned elements);

 private:
  // Why the scanner ended the reading: `Invalid` for a text the reader took
  // but the stored record's reader would not.
  enum class Stop { None, TooDeep, TooMany, Invalid };

  // Called as each value begins, before a container it opens is counted.
  bool begin(bool isObject, bool isContainer);
  bool scalar() { return begin(false, false); }
  bool open(bool isObject);

  size_t maxDepth_;
  size_t maxRecords_;
  rapidjson::InsituStringStream* stream_ = nullptr;

  Stop stop_ = Stop::None;
  // Containers open around the reader's place.
  size_t depth_ = 0;
  bool rootIsArray_ = false;
  // The root object's "location" key was read; its value comes next.
  bool locationNext_ = false;
  bool locationSeen_ = false;
  // Values that begin at this depth are records; 0 when none do.
  size_t recordLevel_ = 0;
  size_t records_ = 0;
  bool notARecord_ = false;

  // The record object being read: its members are at `recordDepth_`.
  bool inRecord_ = false;
  size_t recordDepth_ = 0;
  size_t recordBegin_ = 0;
  bool uuidNext_ = false;
  bool uuidIsString_ = false;
  std::string uuid_;

  std::vector<Found> found_;
};

}  // namespace velmora
