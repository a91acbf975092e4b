#include "Platform/Foundation/Uuid.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <random>

namespace platform {

std::string Uuid::make() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::array<uint8_t, 16> bytes{};
  {
    std::lock_guard lock(mutex);
    uint64_t a = engine();
    uint64_t b = engine();
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<uint8_t>(a >> (i * 8));
      bytes[8 + i] = static_cast<uint8_t>(b >> (i * 8));
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

bool Uuid::isValid(const std::string& text) {
  if (text.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
