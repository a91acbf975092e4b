#include "VelmoraDemo/RecordScanner.hpp"

#include <glib.h>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora {

namespace {

// The engine's default root property: one record or a batch under it.
constexpr std::string_view kRootProperty = "location";
constexpr std::string_view kUuid = "uuid";

// The reader recurses once a level, and is stopped at `maxDepth`. It reads a
// copy of the text in place, writing each string's decoded form over it, so
// it keeps no stack of its own: that stack's first growth adds to a null
// pointer. Its own check of UTF-8 goes a byte at a time: the body is checked
// whole instead.
// Numbers come as their text, judged by the stored record's reader's rule.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;

// An escape may name the second half of a UTF-16 pair alone ("\udc00"); the
// reader writes it out as the three bytes of a surrogate, which are no UTF-8
// and which the strict reader of a stored record refuses. Such a body is no
// JSON here either.
bool holdsSurrogate(std::string_view text) {
  for (size_t at = text.find('\xED'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\xED', at + 1)) {
    if (static_cast<unsigned char>(text[at + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

}  // namespace

RecordScanner::RecordScanner(size_t maxDepth, size_t maxRecords)
    : maxDepth_(maxDepth), maxRecords_(maxRecords) {}

RecordScanner::Verdict RecordScanner::scan(const std::string& body) {
  *this = RecordScanner(maxDepth_, maxRecords_);
  // Outside its strings JSON is ASCII, so a body that is UTF-8 holds strings
  // that are; UTF-8 here also has no NUL, which JSON never has unescaped.
  if (!g_utf8_validate_len(body.data(), body.size(), nullptr)) {
    return Verdict::NotJson;
  }
  // A std::string ends in a NUL, which the reader takes for the end. The
  // reader writes only behind its place, so places in the copy are places
  // in the body.
  std::string copy = body;
  rapidjson::InsituStringStream stream(copy.data());
  stream_ = &stream;
  rapidjson::Reader reader;
  const bool read = !reader.Parse<kParseFlags>(stream, *this).IsError();
  stream_ = nullptr;
  switch (stop_) {
    case Stop::TooDeep:
      return Verdict::TooDeep;
    case Stop::TooMany:
      return Verdict::TooMany;
    case Stop::Invalid:
      return Verdict::NotJson;
    case Stop::None:
      break;
  }
  if (!read) {
    return Verdict::NotJson;
  }
  if (!rootIsArray_ && !locationSeen_) {
    return Verdict::NoRecords;
  }
  if (notARecord_) {
    return Verdict::NotARecord;
  }
  return found_.empty() ? Verdict::NoRecords : Verdict::Records;
}

bool RecordScanner::begin(bool isObject, bool isContainer) {
  const bool isArray = isContainer && !isObject;
  if (depth_ == 0) {
    if (isArray) {
      rootIsArray_ = true;
      recordLevel_ = 1;
    }
    return true;
  }
  bool isRecord = false;
  if (locationNext_ && depth_ == 1) {
    locationNext_ = false;
    if (isArray) {
      recordLevel_ = 2;
      return true;
    }
    // A lone record under the root property.
    isRecord = true;
  } else if (recordLevel_ != 0 && depth_ == recordLevel_) {
    if (++records_ > maxRecords_) {
      stop_ = Stop::TooMany;
      return false;
    }
    isRecord = true;
  } else if (inRecord_ && depth_ == recordDepth_ && uuidNext_) {
    // A "uuid" whose value is no string; `String` sets it after this.
    uuidNext_ = false;
    uuidIsString_ = false;
  }
  if (isRecord) {
    if (!isObject) {
      notARecord_ = true;
      return true;
    }
    inRecord_ = true;
    recordDepth_ = depth_ + 1;
    // The reader calls once it has taken the '{'.
    recordBegin_ = stream_->Tell() - 1;
    uuidNext_ = false;
    uuidIsString_ = false;
    uuid_.clear();
  }
  return true;
}

bool RecordScanner::open(bool isObject) {
  // A container opening at `depth_` is level `depth_` + 1.
  if (depth_ >= maxDepth_) {
    stop_ = Stop::TooDeep;
    return false;
  }
  if (!begin(isObject, true)) {
    return false;
  }
  ++depth_;
  return true;
}

bool RecordScanner::RawNumber(const char* text, unsigned length, bool) {
  // The stored record's reader refuses a number that no double holds
  // (1.7976931348623159e308 rounds to infinity), and the whole record with
  // it: such a body is no JSON here either, rather than stored and then
  // missing from the files. An integer too large for 64 bits is read as a
  // double there too.
  const std::string number(text, length);
  if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
    stop_ = Stop::Invalid;
    return false;
  }
  return scalar();
}

bool RecordScanner::String(const char* text, unsigned length, bool) {
  if (holdsSurrogate({text, length})) {
    stop_ = Stop::Invalid;
    return false;
  }
  const bool isUuid = inRecord_ && depth_ == recordDepth_ && uuidNext_;
  if (!begin(false, false)) {
    return false;
  }
  if (isUuid) {
    uuidIsString_ = true;
    uuid_.assign(text, length);
  }
  return true;
}

bool RecordScanner::Key(const char* text, unsigned length, bool) {
  if (holdsSurrogate({text, length})) {
    stop_ = Stop::Invalid;
    return false;
  }
  const std::string_view key(text, length);
  if (depth_ == 1 && !rootIsArray_) {
    locationNext_ = key == kRootProperty;
    if (locationNext_) {
      // Named again: its last value is the one taken.
      locationSeen_ = true;
      found_.clear();
      notARecord_ = false;
    }
  } else if (inRecord_ && depth_ == recordDepth_) {
    uuidNext_ = key == kUuid;
  }
  return true;
}

bool RecordScanner::EndObject(unsigned) {
  if (inRecord_ && depth_ == recordDepth_) {
    inRecord_ = false;
    if (uuidIsString_) {
      // The reader calls once it has taken the '}'.
      found_.push_back({recordBegin_, stream_->Tell(), std::move(uuid_)});
    } else {
      notARecord_ = true;
    }
  }
  --depth_;
  return true;
}

bool RecordScanner::EndArray(unsigned) {
  if (depth_ == recordLevel_) {
    recordLevel_ = 0;
  }
  --depth_;
  return true;
}

}  // namespace velmora
