/*
 * Closes the held descriptor on destruction, reset and move-assignment; a moved-from object holds
 * -1.
 */
#include "Platform/Foundation/UniqueFd.hpp"

#include <unistd.h>

#include <utility>

namespace platform {

UniqueFd::~UniqueFd() {
  close();
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(std::exchange(other.fd_, -1));
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  close();
  fd_ = fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) {
    return true;
  }
  // `fd_` is cleared before closing, so a failed close is never tried again.
  int result = ::close(std::exchange(fd_, -1));
  return result == 0;
}

}  // namespace platform
