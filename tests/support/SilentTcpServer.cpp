/*
 * Accepts connections on a thread of its own and keeps each descriptor without reading or writing
 * it. The destructor wakes that thread and joins it before closing the kept descriptors.
 */
#include "tests/support/SilentTcpServer.hpp"

#include <unistd.h>

namespace testsupport {

SilentTcpServer::SilentTcpServer() : listener_("SilentTcpServer") {
  thread_ = std::thread([this] { acceptLoop(); });
}

SilentTcpServer::~SilentTcpServer() {
  listener_.stop();
  thread_.join();
  for (int fd : connections_) {
    ::close(fd);
  }
}

std::string SilentTcpServer::url(const std::string& path) const {
  return listener_.url(path);
}

void SilentTcpServer::acceptLoop() {
  while (listener_.waitReadable()) {
    const int fd = listener_.accept();
    if (fd >= 0) {
      connections_.push_back(fd);
      accepted_.fetch_add(1);
    }
  }
}

}  // namespace testsupport
