#include "tests/support/DescriptorLimit.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

DescriptorLimit::DescriptorLimit() {
  if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) {
    return;
  }
  // Descriptors are handed out lowest first: a limit at the lowest free one
  // leaves none.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowestFree < 0) {
    return;
  }
  ::close(lowestFree);
  rlimit lowered = previous_;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (active_) {
    ::setrlimit(RLIMIT_NOFILE, &previous_);
  }
}

}  // namespace testsupport
