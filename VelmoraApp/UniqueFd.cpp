/*
 * Closes the held descriptor whenever it is replaced or destroyed; a move leaves the source at -1,
 * so the source never closes it again.
 */
#include "VelmoraApp/UniqueFd.hpp"

#include <unistd.h>

#include <utility>

namespace velmora {

UniqueFd::~UniqueFd() {
  reset();
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(std::exchange(other.fd_, -1));
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace velmora
