#include "Platform/Foundation/ThreadCheck.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform {

void threadCheckFailed(const char* operation, const char* where) {
  // Straight to stderr: the console and the log may themselves be what was
  // called from the wrong thread.
  std::fprintf(stderr, "%s runs on %s, called on another thread\n", operation, where);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
