#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The bytes of a blob, as bound and as read back.
using SqliteBytes = std::vector<uint8_t>;

// One argument bound to a positional "?" of a statement: NULL, an integer, a
// double, text, a blob or a boolean (bound as the integer 0 or 1). Values are
// always bound, never written into the SQL text, so an argument can only ever
// be data. A date is bound by the caller as its seconds since 1970 (double).
// A plain value type, safe to copy and to hand between threads.
class SqliteValue {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, std::string, SqliteBytes, bool>;

  SqliteValue() : storage_(nullptr) {}
  SqliteValue(std::nullptr_t) : storage_(nullptr) {}
  SqliteValue(bool value) : storage_(value) {}
  // Every integer type binds as a 64-bit integer; an unsigned value above the
  // 64-bit signed range binds as a double rather than wrapping to a negative.
  template <std::integral T>
  requires(!std::same_as<T, bool>) SqliteValue(T value) : storage_(fromIntegral(value)) {}
  SqliteValue(double value) : storage_(value) {}
  SqliteValue(float value) : storage_(static_cast<double>(value)) {}
  SqliteValue(std::string value) : storage_(std::move(value)) {}
  SqliteValue(std::string_view value) : storage_(std::string(value)) {}
  SqliteValue(const char* value)
      : storage_(value ? Storage(std::string(value)) : Storage(nullptr)) {}
  SqliteValue(SqliteBytes value) : storage_(std::move(value)) {}
  // An empty optional binds as NULL.
  template <typename T>
  SqliteValue(const std::optional<T>& value)
      : storage_(value ? SqliteValue(*value).storage_ : Storage(nullptr)) {}

  const Storage& storage() const { return storage_; }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }

  bool operator==(const SqliteValue& other) const = default;

 private:
  template <std::integral T>
  static Storage fromIntegral(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) {
        return static_cast<double>(value);
      }
    }
    return static_cast<int64_t>(value);
  }

  Storage storage_;
};

// Arguments in placeholder order. Arguments beyond the statement's
// placeholders are ignored; fewer than it has is an error.
using SqliteArguments = std::vector<SqliteValue>;

}  // namespace platform
