#pragma once

#include <sys/resource.h>

namespace testsupport {

// While it lives, the process has no file descriptor left: the next open
// fails with EMFILE, as on a device whose app ran out of them. Lowers the
// soft limit to the lowest free descriptor and puts it back on destruction.
// Only for a test that opens nothing else meanwhile, on no other thread.
class DescriptorLimit {
 public:
  DescriptorLimit();
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // False when the limit could not be lowered (the test then proves nothing).
  bool active() const { return active_; }

 private:
  rlimit previous_{};
  bool active_ = false;
};

}  // namespace testsupport
