#pragma once

#include <string>

namespace testsupport {

// A listening TCP socket on 127.0.0.1 with a free port, and a wake-up pipe
// that lets the owner's serving thread out of its waits: the common ground
// of the raw test servers. Owns both descriptors.
//
// `stop` is safe from any thread; the rest belongs to the serving thread.
class LoopbackListener {
 public:
  // Throws std::runtime_error, naming `owner`, when no port can be bound.
  explicit LoopbackListener(const std::string& owner);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // Waits until `fd` can be read (`fd` -1: the listening socket has a
  // connection to accept). False once `stop` was called.
  bool waitReadable(int fd = -1) const;
  // The next connection, or -1.
  int accept() const;
  // Lets every wait out, now and from now on.
  void stop();

 private:
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace testsupport
