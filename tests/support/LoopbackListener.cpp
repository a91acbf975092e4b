/*
 * Binds a loopback TCP socket so that the kernel picks a free port, and pairs it with a wake-up
 * pipe. waitReadable polls the target descriptor alongside the pipe. stop writes a byte that is
 * never read, so the pipe stays readable and every later wait answers false.
 */
#include "tests/support/LoopbackListener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

LoopbackListener::LoopbackListener(const std::string& owner) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (listenFd_ >= 0) {
      ::close(listenFd_);
    }
    throw std::runtime_error(owner + ": no socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero, so bind takes any free port, and getsockname then reads back the one
  // chosen.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    throw std::runtime_error(owner + ": could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool LoopbackListener::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd < 0 ? listenFd_ : fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // The pipe is checked first, so a stop wins even when fd is ready too.
    if (fds[1].revents != 0) {
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

int LoopbackListener::accept() const {
  return ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackListener::stop() {
  const char stop = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeFds_[1], &stop, 1);
}

}  // namespace testsupport
