/*
 * Converts between UTF-8 and the engine's UTF-16 strings by hand and owns the resulting string
 * reference. Construction decodes each UTF-8 sequence to a code point, splits those above U+FFFF
 * into surrogate pairs and hands the units to the engine. `toUTF8` walks the units back, joining
 * valid pairs and encoding each code point. Moves pass ownership and leave the source null, which
 * the destructor skips.
 */
#include "Platform/ReactNative/ScriptString.hpp"

#include <utility>
#include <vector>

namespace rn {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; malformed input yields
// U+FFFD and consumes one byte.
char32_t decodeOne(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four;
  // a stray continuation byte or 0xF8 and up lands in the else.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and encoded surrogates: C0 80 decodes to 0, below
  // the two-byte minimum 0x80, so it yields U+FFFD and the 80 then yields another.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

ScriptString::ScriptString(const std::string& utf8) {
  std::vector<JSChar> units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = decodeOne(utf8, i);
    // Example: U+1F600 minus 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low ten
    // bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<JSChar>(0xD800 + (c >> 10)));
      units.push_back(static_cast<JSChar>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<JSChar>(c));
    }
  }
  string_ = JSStringCreateWithCharacters(units.data(), units.size());
}

ScriptString ScriptString::adopt(JSStringRef string) {
  return ScriptString(string);
}

ScriptString::~ScriptString() {
  if (string_ != nullptr) {
    JSStringRelease(string_);
  }
}

ScriptString::ScriptString(ScriptString&& other) noexcept
    : string_(std::exchange(other.string_, nullptr)) {}

ScriptString& ScriptString::operator=(ScriptString&& other) noexcept {
  if (this != &other) {
    if (string_ != nullptr) {
      JSStringRelease(string_);
    }
    string_ = std::exchange(other.string_, nullptr);
  }
  return *this;
}

std::string ScriptString::toUTF8(JSStringRef string) {
  std::string out;
  if (string == nullptr) {
    return out;
  }
  const JSChar* units = JSStringGetCharactersPtr(string);
  size_t length = JSStringGetLength(string);
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = units[i];
    // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace rn
