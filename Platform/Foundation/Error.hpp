#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace platform {

// A failure handed to a caller: nothing throws across a public operation.
struct Error {
  std::string domain;
  int64_t code = 0;
  std::string message;
  Dictionary userInfo = Dictionary::object();

  bool operator==(const Error& other) const {
    return domain == other.domain && code == other.code && message == other.message &&
           sameContent(userInfo, other.userInfo);
  }
};

}  // namespace platform
