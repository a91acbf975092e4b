#pragma once

#include <chrono>
#include <future>
#include <limits>

#include "Platform/Foundation/TerminationSignals.hpp"

namespace velmora {

// A wait of the runner's own (for a thread, a reply) that a termination
// signal cuts short: the future is looked at between short waits for a
// signal. Main thread, which takes the signals.
class SignalPoll {
 public:
  SignalPoll() = delete;

  // Real seconds between two looks at the signals.
  static constexpr double kPollSeconds = 0.05;

  enum class Outcome { Ready, Signalled, TimedOut };

  // Waits until `future` is ready, a signal came, or `limitSeconds` of real
  // time passed (none by default), and says which came first.
  template <typename T>
  static Outcome waitFor(std::future<T>& future, platform::TerminationSignals& signals,
                         double limitSeconds = std::numeric_limits<double>::infinity()) {
    const auto start = std::chrono::steady_clock::now();
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
          limitSeconds) {
        return Outcome::TimedOut;
      }
      if (signals.waitFor(kPollSeconds)) {
        return Outcome::Signalled;
      }
    }
    return Outcome::Ready;
  }
};

}  // namespace velmora
