#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A program a test runs as a process of its own, with its standard output and
// error read into memory line by line as they come, so that what it printed
// before it died (a SIGKILL included) is kept. Started on construction; the
// destructor kills it (SIGKILL) when it is still running, reaps it and joins
// the reader. Every operation is safe from any thread.
class ChildProcess {
 public:
  // Called on the reader thread with each line (without its line break).
  using LineHandler = std::function<void(const std::string& line)>;
  // Called on the reader thread once the output has closed (the process ended).
  using ClosedHandler = std::function<void()>;

  struct Exit {
    // Set when the process exited; `signal` when a signal ended it.
    std::optional<int> status;
    std::optional<int> signal;
  };

  // Runs `argv[0]` with `argv` in this process's environment plus `environment`
  // (which wins). Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment, LineHandler onLine = {},
               ClosedHandler onClosed = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` unless the process has been reaped.
  void kill(int signal);
  // Waits until the process has closed its output (it ended) and reaps it.
  // After `limitSeconds` of real time it is killed instead and none is
  // answered: the limit only catches a process that hangs.
  std::optional<Exit> wait(double limitSeconds);
  // Everything it printed so far.
  std::string output() const;

 private:
  void readOutput(int fd);
  Exit reap();

  pid_t pid_ = -1;
  LineHandler onLine_;
  ClosedHandler onClosed_;
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  bool outputClosed_ = false;
  std::optional<Exit> exit_;
  std::string output_;
  std::thread reader_;
};

}  // namespace testsupport
