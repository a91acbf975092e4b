#pragma once

#include <functional>

namespace gx {

// The engine's work off the main thread, as a whole: the background queue,
// an upload or remote command under way, and HTTP requests in flight. A host
// or test on the virtual clock lets it settle before it moves time on, so
// that each reply comes at the virtual moment it would on a device.
class GXBackgroundWork {
 public:
  enum class Outcome { Settled, Stopped, TimedOut };

  GXBackgroundWork() = delete;

  // Nothing of the above is queued, running or waiting for a reply at this
  // moment. Work it set off may still be posted to main. Safe from any thread.
  static bool isIdle();

  // Main thread: runs the main loop until main, the work above and what
  // `othersIdle` answers for (a script runtime, say; none for nothing more)
  // are all idle, asked twice around a turn of main since work finishing off
  // main posts its answer there; or until `stop` answers true (none: never),
  // or until `limitSeconds` of real time passed. A suspended main settles at
  // once: it runs nothing until it resumes.
  static Outcome settle(const std::function<bool()>& othersIdle, const std::function<bool()>& stop,
                        double limitSeconds);
};

}  // namespace gx
