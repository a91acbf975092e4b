/*
 * Starts a program with posix_spawn and routes its stdout and stderr into one pipe, with stdin on
 * /dev/null. A reader thread drains the pipe into `output_`, hands out lines, then sets
 * `outputClosed_` and signals `closed_`. `wait` blocks on that signal before reaping with waitpid,
 * so the exit status is taken only after the output has ended. `mutex_` guards `output_`,
 * `outputClosed_` and `exit_`, which both threads share. The destructor kills and reaps a process
 * not yet reaped, then joins the reader.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Closes a descriptor on scope exit unless released.
struct Descriptor {
  // -1 owns nothing; `release` hands the descriptor over so the destructor leaves it open.
  int fd = -1;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }
};

// Destroys the file actions on every way out of the constructor, the throw after a failed spawn
// included.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           LineHandler onLine, ClosedHandler onClosed)
    : onLine_(std::move(onLine)), onClosed_(std::move(onClosed)) {
  if (argv.empty()) {
    throw std::runtime_error("ChildProcess needs a program");
  }
  // Inherited entries go in first so that `environment` overwrites any name it shares; an
  // inherited entry without '=' is dropped.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) {
      merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : environment) {
    merged[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) {
    envText.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : envText) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  // posix_spawn takes non-const char*, hence the copies; `args` and `envText` must outlive the
  // spawn call, since `argp` and `envp` point into them.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) {
    argp.push_back(arg.data());
  }
  argp.push_back(nullptr);

  std::array<int, 2> fds{};
  // O_CLOEXEC keeps both ends from leaking into other processes; the dup2 actions give the child
  // descriptors 1 and 2 without that flag.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  Descriptor readEnd{fds[0]};
  Descriptor writeEnd{fds[1]};
  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // `argp[0]` is used as a path with no PATH search; the call returns an error number instead of
  // setting errno, hence strerror(failed).
  int failed = posix_spawn(&pid_, argp[0], &spawn.actions, nullptr, argp.data(), envp.data());
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  // Only the child keeps the write end: the read end sees the end of output
  // when the child (and whatever inherited it) is gone.
  close(writeEnd.release());
  int fd = readEnd.release();
  reader_ = std::thread([this, fd] { readOutput(fd); });
}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(mutex_);
    reaped = exit_.has_value();
  }
  if (!reaped && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

// Raw bytes go to `output_` under the lock, while lines are split on a local buffer and handed out
// without it. For reads "a\nb" then "c\n", "a" is handed out first and "bc" second.
void ChildProcess::readOutput(int fd) {
  std::array<char, 4096> buffer{};
  std::string partial;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // Only EINTR is retried; any other error ends reading as end of output does.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    {
      std::lock_guard lock(mutex_);
      output_.append(buffer.data(), static_cast<size_t>(n));
    }
    partial.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      if (onLine_) {
        onLine_(partial.substr(start, end - start));
      }
    }
    partial.erase(0, start);
  }
  // A last line without its line break is still handed out.
  if (!partial.empty() && onLine_) {
    onLine_(partial);
  }
  close(fd);
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before notifying, so the predicate in `wait` cannot miss it.
    outputClosed_ = true;
  }
  closed_.notify_all();
  if (onClosed_) {
    onClosed_();
  }
}

void ChildProcess::kill(int signal) {
  std::lock_guard lock(mutex_);
  // Checked under the lock: once reaped, the pid may belong to another process.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, signal);
  }
}

ChildProcess::Exit ChildProcess::reap() {
  int raw = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  Exit exit;
  if (done == pid_ && WIFEXITED(raw)) {
    exit.status = WEXITSTATUS(raw);
  } else if (done == pid_ && WIFSIGNALED(raw)) {
    exit.signal = WTERMSIG(raw);
  }
  std::lock_guard lock(mutex_);
  exit_ = exit;
  return exit;
}

std::optional<ChildProcess::Exit> ChildProcess::wait(double limitSeconds) {
  {
    std::unique_lock lock(mutex_);
    if (exit_) {
      return exit_;
    }
    if (!closed_.wait_for(lock, std::chrono::duration<double>(limitSeconds),
                          [this] { return outputClosed_; })) {
      // Unlocked before `reap`, which takes `mutex_` itself.
      lock.unlock();
      ::kill(pid_, SIGKILL);
      reap();
      return std::nullopt;
    }
  }
  // Output can close while the process still runs; waitpid then blocks until it exits.
  return reap();
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace testsupport
