#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"

namespace gx {

// The outcome of one upload, handed to the "http" listeners. Immutable after
// construction; shared as std::shared_ptr<const GXHttpEvent> and read from any
// thread.
class GXHttpEvent {
 public:
  // `isSuccess` is a status of 200 to 204. The reply is read as UTF-8; bytes
  // that are not valid UTF-8 are replaced by U+FFFD, so a listener always gets
  // the reply text rather than nothing.
  GXHttpEvent(int64_t statusCode, platform::Dictionary requestData,
              const std::vector<uint8_t>& responseData, std::optional<platform::Error> error);

  bool isSuccess() const { return isSuccess_; }
  int64_t statusCode() const { return statusCode_; }
  const platform::Dictionary& requestData() const { return requestData_; }
  const std::string& responseText() const { return responseText_; }
  const std::optional<platform::Error>& error() const { return error_; }

  // {"success", "status", "responseText"}.
  platform::Dictionary toDictionary() const;

  // `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
  static std::string decodeUtf8Lossy(const std::vector<uint8_t>& bytes);

 private:
  bool isSuccess_;
  int64_t statusCode_;
  platform::Dictionary requestData_;
  std::string responseText_;
  std::optional<platform::Error> error_;
};

}  // namespace gx
