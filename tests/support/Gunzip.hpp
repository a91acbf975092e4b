#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The bytes a gzip stream holds; none when `bytes` is not one whole stream.
std::optional<std::string> gunzip(const std::vector<uint8_t>& bytes);

}  // namespace testsupport
