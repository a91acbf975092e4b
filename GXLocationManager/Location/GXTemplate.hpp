#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Foundation/Error.hpp"

namespace gx {

// Renders a user-defined record template: every `head` key `tail` marker
// ("<%= latitude %>") is replaced by the key's value from a flat map of
// texts. The scanner is case-sensitive and copies everything else as it
// stands. A plain value; use one instance per thread.
class GXTemplate {
 public:
  using Data = std::unordered_map<std::string, std::string>;

  static constexpr int64_t kUnknownVariableCode = 3840;
  static constexpr const char* kErrorDomain = "GXTemplateErrorDomain";

  GXTemplate() = default;
  GXTemplate(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {}

  // The rendered text. White space and line breaks around a key are ignored.
  // A key missing from `data` answers none and, when `error` is given, sets it
  // (code 3840, "Unknown template variable '<key>'"). A head marker without a
  // tail after it is copied with the rest of the text as it stands. With an
  // empty marker there is nothing to scan for, so the text is copied whole.
  std::optional<std::string> scan(std::string_view text, const Data& data,
                                  platform::Error* error = nullptr) const;

  // Renders `text` with the default markers and no error out.
  static std::optional<std::string> templateFromDict(std::string_view text, const Data& data);

  // `text` with every key replaced by `value`: the shape of any rendering,
  // whatever the data (the values are flat texts).
  std::string fill(std::string_view text, std::string_view value) const;

  const std::string& head() const { return head_; }
  void setHead(std::string head) { head_ = std::move(head); }
  const std::string& tail() const { return tail_; }
  void setTail(std::string tail) { tail_ = std::move(tail); }

 private:
  // The scan, with `lookup` giving a key's text or none for a missing key
  // (which ends the rendering with none and sets `missing`).
  std::optional<std::string> render(
      std::string_view text,
      const std::function<std::optional<std::string_view>(const std::string&)>& lookup,
      std::string* missing) const;

  std::string head_ = "<%=";
  std::string tail_ = "%>";
};

}  // namespace gx
