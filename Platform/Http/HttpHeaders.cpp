/*
 * Keeps header fields as an ordered vector of name/value pairs and finds a name by a linear, ASCII
 * case-insensitive scan. Every mutator and lookup goes through `find`, and both `set` and `append`
 * reuse an existing field, so no two fields ever share a name; `operator==` relies on that.
 */
#include "Platform/Http/HttpHeaders.hpp"

#include <algorithm>

namespace platform {

namespace {

// Only A to Z are folded, so bytes outside ASCII compare exactly, and the result does not depend
// on the locale as std::tolower would.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Goes through `set`, so a repeated name keeps its first place and spelling and takes the last
// value: {{"Accept","a"},{"accept","b"}} gives one field "Accept: b".
HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) {
    set(name, value);
  }
}

// The length check first rejects names that cannot match before comparing byte by byte.
bool HttpHeaders::sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::vector<HttpHeaders::Field>::iterator HttpHeaders::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [name](const Field& field) { return sameName(field.first, name); });
}

std::vector<HttpHeaders::Field>::const_iterator HttpHeaders::find(std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(),
                      [name](const Field& field) { return sameName(field.first, name); });
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it != fields_.end()) {
    it->second = std::string(value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
}

// Folds into the existing field: "Accept: a" followed by append("accept", "b") gives "Accept: a,
// b".
void HttpHeaders::append(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it != fields_.end()) {
    it->second += ", ";
    it->second += value;
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
}

bool HttpHeaders::remove(std::string_view name) {
  auto it = find(name);
  if (it == fields_.end()) {
    return false;
  }
  fields_.erase(it);
  return true;
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  auto it = find(name);
  if (it == fields_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string HttpHeaders::valueOr(std::string_view name, std::string_view fallback) const {
  auto it = find(name);
  return it == fields_.end() ? std::string(fallback) : it->second;
}

bool HttpHeaders::contains(std::string_view name) const {
  return find(name) != fields_.end();
}

// Names are unique on both sides, so equal sizes plus every field found in `other` with the same
// value means the same set of fields. Values compare case-sensitively.
bool HttpHeaders::operator==(const HttpHeaders& other) const {
  if (size() != other.size()) {
    return false;
  }
  return std::all_of(fields_.begin(), fields_.end(), [&other](const Field& field) {
    auto value = other.get(field.first);
    return value && *value == field.second;
  });
}

}  // namespace platform
