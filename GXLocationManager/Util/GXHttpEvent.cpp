/*
 * Captures one upload's status, request and reply, decoding the reply bytes to text at
 * construction with a hand-written lossy UTF-8 decoder. Only success, status and reply text reach
 * the dictionary form; the request data and error are kept for direct readers.
 */
#include "GXLocationManager/Util/GXHttpEvent.hpp"

namespace gx {

// The range is inclusive: 204 succeeds, while 205 or 304 count as failures even without an error.
GXHttpEvent::GXHttpEvent(int64_t statusCode, platform::Dictionary requestData,
                         const std::vector<uint8_t>& responseData,
                         std::optional<platform::Error> error)
    : isSuccess_(statusCode >= 200 && statusCode <= 204),
      statusCode_(statusCode),
      requestData_(std::move(requestData)),
      responseText_(decodeUtf8Lossy(responseData)),
      error_(std::move(error)) {}

platform::Dictionary GXHttpEvent::toDictionary() const {
  return platform::Dictionary{
      {"success", isSuccess_}, {"status", statusCode_}, {"responseText", responseText_}};
}

std::string GXHttpEvent::decodeUtf8Lossy(const std::vector<uint8_t>& bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A length of 0 marks a lead byte that cannot start a sequence: a stray continuation byte, C0,
    // C1, or anything above F4.
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) {
        low = 0xA0;  // overlong
      } else if (b == 0xED) {
        high = 0x9F;  // surrogates
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) {
        low = 0x90;  // overlong
      } else if (b == 0xF4) {
        high = 0x8F;  // beyond U+10FFFF
      }
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // A truncated or broken sequence is replaced once, and scanning resumes at
    // the first byte that did not fit.
    size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      uint8_t c = bytes[i + k];
      uint8_t lo = k == 1 ? low : 0x80;
      uint8_t hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        break;
      }
    }
    // Example: for E2 82 41, the check fails at 41, so k is 2. One replacement is written, and
    // scanning resumes at 41, which is kept as "A".
    if (k == length) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), length);
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

}  // namespace gx
