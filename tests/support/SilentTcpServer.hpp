#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackListener.hpp"

namespace testsupport {

// A TCP server on 127.0.0.1 that accepts every connection and never reads
// or writes a byte: a peer that hangs. Connections stay open until
// destruction, so a client only gets out by its own timeout.
//
// Every operation is safe from any thread.
class SilentTcpServer {
 public:
  // Listens on a free port and accepts on a thread of its own. Throws
  // std::runtime_error when no port can be bound.
  SilentTcpServer();
  // Stops accepting, closes every connection and joins the thread.
  ~SilentTcpServer();
  SilentTcpServer(const SilentTcpServer&) = delete;
  SilentTcpServer& operator=(const SilentTcpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // Connections accepted so far.
  size_t acceptedCount() const { return accepted_.load(); }

 private:
  void acceptLoop();

  LoopbackListener listener_;
  std::atomic<size_t> accepted_{0};
  // Owned by the accepting thread until it is joined.
  std::vector<int> connections_;
  std::thread thread_;
};

}  // namespace testsupport
