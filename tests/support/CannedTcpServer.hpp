#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/LoopbackListener.hpp"

namespace testsupport {

// A TCP server on 127.0.0.1 that answers every connection with the same
// bytes, written as they stand, once it has read the request (its head and
// the body its Content-Length announces), and then closes the connection: a
// peer that sends what no HTTP library would, such as a reply cut off inside
// its header block. Connections are served one at a time.
//
// Every operation is safe from any thread.
class CannedTcpServer {
 public:
  // Listens on a free port and serves on a thread of its own. Throws
  // std::runtime_error when no port can be bound.
  explicit CannedTcpServer(std::string reply);
  // Stops serving and joins the thread.
  ~CannedTcpServer();
  CannedTcpServer(const CannedTcpServer&) = delete;
  CannedTcpServer& operator=(const CannedTcpServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // Requests read whole and answered (or being answered) so far.
  size_t answeredCount() const { return answered_.load(); }

 private:
  void serveLoop();
  // Reads one request from `fd`; answers false when the peer left or the
  // server stops first.
  bool readRequest(int fd);

  const std::string reply_;
  LoopbackListener listener_;
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace testsupport
