#include "Platform/Foundation/JsonReader.hpp"

#include <locale.h>

// The tokenizer's parse stack starts as a null pointer and, before its first
// allocation, compares `null + n` with its end to learn that it must grow.
// The library means exactly that (later releases compare sizes instead), but
// clang's undefined-behaviour check reports the arithmetic, so the library's
// own functions, and only they, are exempt from that one check.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

namespace platform {

namespace {

using ReaderMembers = Dictionary::object_t;

// Members up to which a name given again is looked for among the earlier
// ones directly: the records' own objects are about this small.
constexpr size_t kDirectLookupMembers = 16;

// Strictly the JSON of RFC 8259 in valid UTF-8, read without recursion.
// Numbers come as their text, so that they are converted as the library's
// own parser converts them (integers exactly, the rest to the nearest double).
constexpr unsigned kReaderFlags = rapidjson::kParseIterativeFlag |
                                  rapidjson::kParseValidateEncodingFlag |
                                  rapidjson::kParseNumbersAsStringsFlag;

// A number's value as the library's parser makes it: an integer that fits
// its kind (signed when negative) stays one, any other number is the nearest
// double; one beyond the doubles' range fails.
std::optional<Dictionary> numberOf(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      int64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        return Dictionary(value);
      }
    } else {
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        return Dictionary(value);
      }
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: an underflow is taken as the C library
    // rounds it (towards zero), as the library's parser takes it.
    static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string terminated(text);
    value = strtod_l(terminated.c_str(), nullptr, kCLocale);
  } else if (ec != std::errc() || end != last) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return Dictionary(value);
}

// True when `text` holds a UTF-16 surrogate encoded in UTF-8, which no valid
// UTF-8 holds: the tokenizer lets a lone "\udc00" escape through as one.
bool holdsSurrogate(const char* text, size_t length) {
  const char* end = text + length;
  for (const char* p = text; p != end;) {
    const void* found = std::memchr(p, 0xED, static_cast<size_t>(end - p));
    if (found == nullptr) {
      return false;
    }
    p = static_cast<const char*>(found) + 1;
    if (p != end && static_cast<unsigned char>(*p) >= 0xA0) {
      return true;
    }
  }
  return false;
}

// The events of the text, building the value one container at a time: an
// open container gathers its members, and the value is made when it
// closes, so nothing already built is ever copied or searched member by
// member again.
class ReaderTree {
 public:
  // `byMember`: a member of a root object nested too deep is left out and
  // named in `refused` instead of failing the whole. `build`: only checks.
  ReaderTree(bool byMember, bool build) : byMember_(byMember), building_(build) {}

  bool value(Dictionary value) {
    if (skipping_ == 0 && building_) {
      place(std::move(value));
    }
    return true;
  }

  bool text(const char* text, size_t length, bool isName) {
    if (holdsSurrogate(text, length)) {
      error_ = "a \\u escape names half of a surrogate pair";
      return false;
    }
    if (skipping_ > 0 || !building_) {
      return true;
    }
    if (isName) {
      open_.back().name.assign(text, length);
      return true;
    }
    return value(Dictionary(std::string(text, length)));
  }

  bool number(const char* text, size_t length) {
    std::optional<Dictionary> number = numberOf(std::string_view(text, length));
    if (!number) {
      error_ = "number overflow: " + std::string(text, length);
      return false;
    }
    return value(std::move(*number));
  }

  bool name(std::string name) {
    if (skipping_ == 0 && building_) {
      open_.back().name = std::move(name);
    }
    return true;
  }

  bool open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // The containers open around this one are its depth; it is one level
    // more, or, as a member's value of a root object read by member, the
    // member's own level.
    const bool memberOfRoot = byMember_ && !open_.empty() && open_.front().object;
    const size_t level = depth_ + (memberOfRoot ? 0 : 1);
    if (level > kMaxNesting) {
      if (!memberOfRoot) {
        tooDeep_ = true;
        error_ = tooDeepReason();
        return false;
      }
      const std::string& member = open_.front().name;
      if (refused_.empty() || refused_.back() != member) {
        refused_.push_back(member);
      }
      skipping_ = 1;
      return true;
    }
    ++depth_;
    if (building_) {
      open_.emplace_back();
      open_.back().object = object;
    }
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    --depth_;
    if (!building_) {
      return true;
    }
    Open done = std::move(open_.back());
    open_.pop_back();
    place(made(done));
    return true;
  }

  // RapidJSON's handler.
  bool Null() { return value(Dictionary(nullptr)); }
  bool Bool(bool b) { return value(Dictionary(b)); }
  // Numbers come as text only (`RawNumber`); these complete the interface.
  bool Int(int i) { return value(Dictionary(i)); }
  bool Uint(unsigned u) { return value(Dictionary(u)); }
  bool Int64(int64_t i) { return value(Dictionary(i)); }
  bool Uint64(uint64_t u) { return value(Dictionary(u)); }
  bool Double(double d) { return value(Dictionary(d)); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return number(text, length);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return this->text(text, length, false);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return this->text(text, length, true);
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }
  std::vector<std::string>& refused() { return refused_; }
  Dictionary take() { return std::move(root_); }

 private:
  struct Open {
    bool object = false;
    // Members as they come, a name given twice among them.
    std::vector<std::pair<std::string, Dictionary>> members;
    std::vector<Dictionary> elements;
    // The member whose value comes next.
    std::string name;
  };

  void place(Dictionary value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    Open& parent = open_.back();
    if (parent.object) {
      parent.members.emplace_back(std::move(parent.name), std::move(value));
    } else {
      parent.elements.push_back(std::move(value));
    }
  }

  // Marks in `repeated` each member whose name an earlier one has, and gives
  // the earlier one its value: a name given twice keeps its first place and
  // takes its last value. A large object's names are compared only where
  // their hashes meet, found by sorting the hashes.
  static void foldRepeatedNames(std::vector<std::pair<std::string, Dictionary>>& members,
                                std::vector<bool>& repeated) {
    auto fold = [&](size_t earlier, size_t later) {
      if (repeated[earlier] || members[earlier].first != members[later].first) {
        return false;
      }
      members[earlier].second = std::move(members[later].second);
      repeated[later] = true;
      return true;
    };
    const size_t count = members.size();
    if (count <= kDirectLookupMembers) {
      for (size_t later = 1; later < count; ++later) {
        for (size_t earlier = 0; earlier < later && !fold(earlier, later); ++earlier) {
        }
      }
      return;
    }
    std::vector<std::pair<size_t, size_t>> hashes(count);
    for (size_t i = 0; i < count; ++i) {
      hashes[i] = {std::hash<std::string>{}(members[i].first), i};
    }
    // By hash, and within one hash in the order of the text.
    std::sort(hashes.begin(), hashes.end());
    for (size_t first = 0; first < count;) {
      size_t end = first + 1;
      while (end < count && hashes[end].first == hashes[first].first) {
        ++end;
      }
      for (size_t later = first + 1; later < end; ++later) {
        for (size_t earlier = first;
             earlier < later && !fold(hashes[earlier].second, hashes[later].second); ++earlier) {
        }
      }
      first = end;
    }
  }

  // The container `open` gathered, made at once; at the root of a read by
  // member, without the members refused.
  Dictionary made(Open& open) {
    if (!open.object) {
      Dictionary array(Dictionary::value_t::array);
      array.get_ref<Dictionary::array_t&>() = std::move(open.elements);
      return array;
    }
    std::vector<bool> left(open.members.size(), false);
    foldRepeatedNames(open.members, left);
    if (open_.empty() && !refused_.empty()) {
      const std::unordered_set<std::string> refused(refused_.begin(), refused_.end());
      for (size_t i = 0; i < open.members.size(); ++i) {
        left[i] = left[i] || refused.count(open.members[i].first) > 0;
      }
    }
    Dictionary object(Dictionary::value_t::object);
    ReaderMembers& members = object.get_ref<ReaderMembers&>();
    members.reserve(open.members.size());
    for (size_t i = 0; i < open.members.size(); ++i) {
      if (!left[i]) {
        // The container's own append: the map's `emplace` would look for
        // the name among all the members before it.
        members.emplace_back(std::move(open.members[i].first), std::move(open.members[i].second));
      }
    }
    return object;
  }

  const bool byMember_;
  const bool building_;
  Dictionary root_;
  std::vector<Open> open_;
  size_t depth_ = 0;
  // The levels of a refused member's value still open.
  size_t skipping_ = 0;
  std::vector<std::string> refused_;
  bool tooDeep_ = false;
  std::string error_;
};

// The library's CBOR events, handed to the same tree.
class CborTreeEvents {
 public:
  explicit CborTreeEvents(ReaderTree& tree) : tree_(tree) {}
  bool null() { return tree_.value(Dictionary(nullptr)); }
  bool boolean(bool value) { return tree_.value(Dictionary(value)); }
  bool number_integer(Dictionary::number_integer_t value) { return tree_.value(Dictionary(value)); }
  bool number_unsigned(Dictionary::number_unsigned_t value) {
    return tree_.value(Dictionary(value));
  }
  bool number_float(Dictionary::number_float_t value, const std::string&) {
    return tree_.value(Dictionary(value));
  }
  bool string(std::string& value) { return tree_.value(Dictionary(std::move(value))); }
  bool binary(Dictionary::binary_t& value) { return tree_.value(Dictionary(std::move(value))); }
  bool start_object(size_t) { return tree_.open(true); }
  bool key(std::string& name) { return tree_.name(std::move(name)); }
  bool end_object() { return tree_.close(); }
  bool start_array(size_t) { return tree_.open(false); }
  bool end_array() { return tree_.close(); }
  bool parse_error(size_t, const std::string&, const std::exception&) { return false; }

 private:
  ReaderTree& tree_;
};

// Reads `text` into `tree`; on failure answers false with the reason in
// `error` (when given).
bool readInto(std::string_view text, ReaderTree& tree, std::string* error) {
  // The library's parser skips a byte-order mark at the start.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kReaderFlags>(stream, tree);
  // The tokenizer takes a NUL byte for the end of the text.
  if (result && stream.Tell() == text.size()) {
    return true;
  }
  if (error != nullptr) {
    if (!tree.error().empty()) {
      *error = tree.error();
    } else {
      const size_t offset = result ? stream.Tell() : result.Offset();
      *error = "parse error at byte " + std::to_string(offset) + ": " +
               (result ? "a NUL byte in the text" : rapidjson::GetParseError_En(result.Code()));
    }
  }
  return false;
}

}  // namespace

std::string tooDeepReason() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

Dictionary JsonReader::read(std::string_view text, std::string* error, bool* tooDeep) {
  ReaderTree tree(false, true);
  const bool read = readInto(text, tree, error);
  if (tooDeep != nullptr) {
    *tooDeep = tree.tooDeep();
  }
  return read ? tree.take() : Dictionary(Dictionary::value_t::discarded);
}

bool JsonReader::accepts(std::string_view text) {
  ReaderTree tree(false, false);
  return readInto(text, tree, nullptr);
}

Dictionary JsonReader::readMembers(std::string_view text, std::vector<std::string>& refused) {
  ReaderTree tree(true, true);
  const bool read = readInto(text, tree, nullptr);
  refused.clear();
  if (!read) {
    return Dictionary(Dictionary::value_t::discarded);
  }
  refused = std::move(tree.refused());
  return tree.take();
}

Dictionary JsonReader::readCborMembers(const std::vector<uint8_t>& bytes,
                                       std::vector<std::string>& refused) {
  ReaderTree tree(true, true);
  CborTreeEvents events(tree);
  bool read = false;
  try {
    read = Dictionary::sax_parse(bytes.begin(), bytes.end(), &events,
                                 Dictionary::input_format_t::cbor, true);
  } catch (const std::exception&) {
    read = false;
  }
  refused.clear();
  if (!read) {
    return Dictionary(Dictionary::value_t::discarded);
  }
  refused = std::move(tree.refused());
  return tree.take();
}

}  // namespace platform
