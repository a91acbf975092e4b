#pragma once

#include <functional>

namespace gx {

// The engine's work off the main thread, as a whole: the background queue,
// the long-work queue, an upload or remote command under way, and HTTP
// requests in flight. A host or test on the virtual clock lets it settle
// before it moves time on, so that each reply comes at the virtual moment it
// would on a device; termination drains the inserts before the process ends.
// Every wait for that work goes through here.
class GXBackgroundWork {
 public:
  enum class Outcome { Settled, Stopped, TimedOut };
  // Real seconds a test or the demo gives a backlog to drain: generous, as
  // inserts may take long on a busy disk; only a stuck thread reaches it.
  static constexpr double kDrainLimitSeconds = 600;

  GXBackgroundWork() = delete;

  // Nothing of the above is queued, running or waiting for a reply at this
  // moment. Work it set off may still be posted to main. Safe from any thread.
  static bool isIdle();

  // Main thread: runs the main loop until main, the work above and what
  // `othersIdle` answers for (a script runtime, say; none for nothing more)
  // are all idle, asked twice around a turn of main since work finishing off
  // main posts its answer there; or until `stop` answers true (none: never),
  // or until `limitSeconds` of real time passed. A suspended main runs
  // nothing until it resumes: it settles once the background queue is idle,
  // as `drainInserts` waits.
  static Outcome settle(const std::function<bool()>& othersIdle, const std::function<bool()>& stop,
                        double limitSeconds);

  // Main thread: waits until the background queue is idle (every insert
  // queued so far has run) or `limitSeconds` of real time passed, running
  // meanwhile only the calls that the background queue waits for on main:
  // nothing posted, no timer, no other thread's synchronous call, which all
  // wait until main runs again. For termination, which must neither run
  // what it is ending nor deadlock with work that hops to main. Never
  // answers Stopped. On the background queue itself, Settled at once.
  static Outcome drainInserts(double limitSeconds);

 private:
  enum class MainDuring { RunsEverything, ServesOnlyTheBackgroundQueue };
  static Outcome waitUntil(const std::function<bool()>& idle, const std::function<bool()>& stop,
                           double limitSeconds, MainDuring main);
};

}  // namespace gx
