#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with its ASCII letters in lower case and every other byte (UTF-8
// among them) as it was, whatever the process's locale: names, keywords and
// URL schemes match in any case through it. Safe from any thread.
std::string asciiLowercase(std::string_view text);

}  // namespace platform
