/*
 * Blocks SIGINT and SIGTERM and collects them with `sigtimedwait` on a watcher thread. The watcher
 * records the first signal in `signal_`, counts every signal in `count_`, and calls the handler
 * only once. `waitFor` sleeps on `changed_`, which the watcher notifies on each signal.
 */
#include "Platform/Foundation/TerminationSignals.hpp"

#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace platform {

namespace {

// How often the signal thread looks whether it should end.
constexpr long kPollNanoseconds = 50'000'000;

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  sigset_t set = terminationSet();
  // The mask is set before the watcher starts, so the watcher inherits it and the signals stay
  // pending for `sigtimedwait` instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TerminationSignals::setHandler(std::function<void(int)> handler) {
  platform::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

bool TerminationSignals::waitFor(double seconds) {
  platform::UniqueLock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return requested(); });
  return requested();
}

void TerminationSignals::watch() {
  sigset_t set = terminationSet();
  const timespec poll{0, kPollNanoseconds};
  while (!stopping_.load()) {
    int caught = sigtimedwait(&set, nullptr, &poll);
    // A timeout or an interruption; looping rechecks `stopping_` at least every 50 ms, which
    // bounds how long the destructor's join can wait.
    if (caught <= 0) {
      continue;
    }
    ++count_;
    // Later signals only wake waiters; the handler has already run for the first one.
    if (signal_.load() != 0) {
      changed_.notify_all();
      continue;
    }
    std::function<void(int)> handler;
    {
      platform::MutexLock lock(mutex_);
      signal_ = caught;
      handler = handler_;
    }
    changed_.notify_all();
    if (handler) {
      handler(caught);
    }
  }
}

}  // namespace platform
