/*
 * Renders templates by one left-to-right scan shared by `scan` and `fill`: `render` copies text up
 * to each head marker, trims the key between head and tail, asks a lookup for its text and resumes
 * after the tail. `scan` looks keys up in a Data map and turns a miss into an error, while `fill`
 * answers the same value for every key.
 */
#include "GXLocationManager/Location/GXTemplate.hpp"

#include <fmt/format.h>

namespace gx {

namespace {

bool isSpaceOrNewline(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpaceOrNewline(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpaceOrNewline(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> GXTemplate::render(
    std::string_view text,
    const std::function<std::optional<std::string_view>(const std::string&)>& lookup,
    std::string* missing) const {
  // With an empty head or tail the scan would find a match at the same position each time and
  // never advance, so the text is returned whole instead.
  if (head_.empty() || tail_.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t pos = 0;
  while (true) {
    size_t headAt = text.find(head_, pos);
    if (headAt == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, headAt - pos));
    size_t keyAt = headAt + head_.size();
    size_t tailAt = text.find(tail_, keyAt);
    // A head with no tail after it ends the scan: the head and all that follows are copied
    // unchanged, so "a <%= b" renders as itself.
    if (tailAt == std::string_view::npos) {
      out.append(text.substr(headAt));
      return out;
    }
    // Trimmed, so "<%=  latitude\n%>" looks up "latitude".
    std::string key(trim(text.substr(keyAt, tailAt - keyAt)));
    std::optional<std::string_view> value = lookup(key);
    if (!value) {
      if (missing != nullptr) {
        *missing = std::move(key);
      }
      return std::nullopt;
    }
    out.append(*value);
    // The scan resumes in the source text after the tail, so a value that itself contains a head
    // marker is copied as it stands and never expanded.
    pos = tailAt + tail_.size();
  }
}

std::optional<std::string> GXTemplate::scan(std::string_view text, const Data& data,
                                            platform::Error* error) const {
  std::string missing;
  std::optional<std::string> out = render(
      text,
      [&data](const std::string& key) -> std::optional<std::string_view> {
        auto found = data.find(key);
        if (found == data.end()) {
          return std::nullopt;
        }
        return found->second;
      },
      &missing);
  if (!out && error != nullptr) {
    *error = platform::Error{kErrorDomain, kUnknownVariableCode,
                             fmt::format("Unknown template variable '{}'", missing),
                             platform::Dictionary::object()};
  }
  return out;
}

std::string GXTemplate::fill(std::string_view text, std::string_view value) const {
  // The lookup never answers none, so render cannot fail here; value_or only unwraps the result.
  return render(
             text, [value](const std::string&) { return std::optional<std::string_view>(value); },
             nullptr)
      .value_or(std::string(text));
}

std::optional<std::string> GXTemplate::templateFromDict(std::string_view text, const Data& data) {
  // A default-built instance carries the "<%=" and "%>" markers.
  return GXTemplate().scan(text, data, nullptr);
}

}  // namespace gx
