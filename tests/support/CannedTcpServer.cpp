/*
 * Serves a single fixed reply over loopback on its own thread, one connection at a time: read the
 * request's head and announced body, send `reply_` whole, close. The destructor stops `listener_`
 * before joining `thread_`; `answered_` is the only state callers read.
 */
#include "tests/support/CannedTcpServer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace testsupport {
namespace {

// The Content-Length a request head announces, 0 when none.
size_t contentLength(const std::string& head) {
  std::string lower;
  lower.reserve(head.size());
  for (char c : head) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The leading line break means only a header at the start of a line matches. The lowered copy
  // keeps every position of `head`, so `at + 17`, the length of the searched text, lands just
  // after the colon, and stoul stops at the \r.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  return std::stoul(head.substr(at + 17));
}

}  // namespace

CannedTcpServer::CannedTcpServer(std::string reply)
    : reply_(std::move(reply)), listener_("CannedTcpServer") {
  thread_ = std::thread([this] { serveLoop(); });
}

CannedTcpServer::~CannedTcpServer() {
  listener_.stop();
  thread_.join();
}

std::string CannedTcpServer::url(const std::string& path) const {
  return listener_.url(path);
}

bool CannedTcpServer::readRequest(int fd) {
  std::string received;
  size_t headEnd = std::string::npos;
  for (;;) {
    if (headEnd != std::string::npos &&
        received.size() >= headEnd + 4 + contentLength(received.substr(0, headEnd))) {
      return true;
    }
    if (!listener_.waitReadable(fd)) {
      return false;
    }
    char buffer[16 * 1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      return false;
    }
    received.append(buffer, static_cast<size_t>(n));
    headEnd = received.find("\r\n\r\n");
  }
}

void CannedTcpServer::serveLoop() {
  while (listener_.waitReadable()) {
    const int fd = listener_.accept();
    if (fd < 0) {
      continue;
    }
    if (readRequest(fd)) {
      // Counted before the first byte goes out: the client may read the
      // whole reply and look at the count before this thread runs again.
      answered_.fetch_add(1);
      size_t sent = 0;
      while (sent < reply_.size()) {
        // MSG_NOSIGNAL makes a peer that already left an error rather than SIGPIPE; any error cuts
        // the reply short, and the socket is still closed.
        const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  }
}

}  // namespace testsupport
