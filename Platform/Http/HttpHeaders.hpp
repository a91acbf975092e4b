#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// HTTP header fields of one request or reply. Names compare without regard to
// ASCII case, as HTTP says; the order in which names were first set is kept,
// so a request goes out with its headers in the order the caller built them.
// A plain value: not synchronised, copy it freely.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Sets `name` to `value`, replacing an earlier value (which keeps its place
  // and its original spelling of the name).
  void set(std::string_view name, std::string_view value);
  // Adds `value` to `name`: a name already present gets ", " and the value
  // appended, which is how repeated reply headers are folded into one.
  void append(std::string_view name, std::string_view value);
  // Removes `name`; answers false when it was absent.
  bool remove(std::string_view name);

  // The value of `name`, or none.
  std::optional<std::string> get(std::string_view name) const;
  // The value of `name`, or `fallback` when absent.
  std::string valueOr(std::string_view name, std::string_view fallback = {}) const;
  bool contains(std::string_view name) const;

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  // Fields in insertion order.
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  // Same fields regardless of order and name case.
  bool operator==(const HttpHeaders& other) const;

  // ASCII case-insensitive comparison of two header names.
  static bool sameName(std::string_view a, std::string_view b);

 private:
  std::vector<Field>::iterator find(std::string_view name);
  std::vector<Field>::const_iterator find(std::string_view name) const;

  std::vector<Field> fields_;
};

}  // namespace platform
