/*
 * The process-wide application object and the application main. main parses the command line (its
 * own --run-for plus the options a runner describes), finds the factory registered under the
 * delegate class name and launches the delegate through relaunch. It then either hands the run to
 * the runner or serves the main loop until a signal or the time limit stops it. Afterwards it runs
 * the terminate sequence, writes the user defaults, lets the runner finish, and releases the
 * delegate under a watchdog that ends the process if the release hangs.
 */
#include "Platform/ReactNative/HostApplication.hpp"

#include <charconv>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <variant>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/TerminationSignals.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UniqueLock.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/ReactNative/HostRunner.hpp"
#include "Platform/Sim/SimWorld.hpp"

namespace rn {

namespace {

// Real seconds the terminate sequence may take on the main loop.
constexpr double kTerminateLimitSeconds = 10.0;

}  // namespace

// The constructor is private, hence the explicit new inside the factory lambda instead of
// make_unique.
HostApplication& HostApplication::shared() {
  return platform::LeakedSingleton<HostApplication>::instance(
      [] { return std::unique_ptr<HostApplication>(new HostApplication()); });
}

std::shared_ptr<ApplicationDelegate> HostApplication::delegate() const {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return delegate_;
}

void HostApplication::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The old delegate is moved out first so delegate_ already holds the new one (or null) while the
  // previous one is being released.
  auto previous = std::move(delegate_);
  delegate_ = std::move(delegate);
  previous.reset();
}

// Allocated with new and never freed, so the registry is built on first use and is never destroyed
// during static destruction.
std::map<std::string, HostApplication::DelegateFactory>& HostApplication::delegateClasses() {
  static auto* classes = new std::map<std::string, DelegateFactory>();
  return *classes;
}

platform::Mutex& HostApplication::classesMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

std::shared_ptr<HostRunner>& HostApplication::runnerSlot() {
  static auto* runner = new std::shared_ptr<HostRunner>();
  return *runner;
}

bool HostApplication::registerDelegateClass(const std::string& className, DelegateFactory factory) {
  platform::MutexLock lock(classesMutex());
  // emplace leaves an existing entry untouched, so the first factory for a name wins and any later
  // one answers false.
  return delegateClasses().emplace(className, std::move(factory)).second;
}

void HostApplication::setRunner(std::shared_ptr<HostRunner> runner) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  runnerSlot() = std::move(runner);
}

bool HostApplication::relaunch(const std::optional<platform::Dictionary>& launchOptions) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (!factory_) {
    return false;
  }
  // Clearing first releases the old delegate before the factory builds a new one, so the
  // application never holds both at once.
  setDelegate(nullptr);
  setDelegate(factory_());
  // A launch answering false is only printed; the new delegate stays in place and relaunch still
  // answers true.
  if (!delegate_->application(*this, launchOptions)) {
    platform::Console::shared().print("The application delegate did not finish launching");
  }
  return true;
}

void HostApplication::terminateApplication() {
  auto& world = platform::sim::SimWorld::shared();
  world.terminate();
  auto& loop = platform::MainLoop::shared();
  // Runs the main loop until the lifecycle reads Terminated or kTerminateLimitSeconds pass; a
  // time-out is only printed, and the defaults are written either way.
  if (!loop.runUntil(
          [&world] { return world.lifecycle() == platform::sim::AppLifecycle::Terminated; },
          kTerminateLimitSeconds)) {
    platform::Console::shared().print("The app did not finish terminating");
  }
  // Written here too: a suspended app is ended without notice, and what it
  // changed must still reach its file.
  platform::UserDefaults::standard().synchronize();
}

void HostApplication::releaseDelegateOrExit(int status) {
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  bool released = false;
  // Releasing the delegate may block on the script runtime, so this thread waits up to
  // kShutdownLimitSeconds for the flag and otherwise calls std::_Exit, which skips destructors and
  // atexit handlers.
  std::thread watchdog([&] {
    platform::UniqueLock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::duration<double>(kShutdownLimitSeconds),
                          [&] { return released; })) {
      platform::Console::shared().print(
          "Shutdown: the script runtime did not stop within " +
          std::to_string(static_cast<int>(kShutdownLimitSeconds)) +
          " s (a script that never returns); exiting without waiting for it");
      // Everything of the app was written at termination; only the stuck
      // script thread is left, and it cannot be joined.
      std::_Exit(status);
    }
  });
  setDelegate(nullptr);
  // Running the loop until idle lets work posted during the delegate's teardown finish before the
  // release counts as done.
  platform::MainLoop::shared().runUntilIdle();
  {
    // The flag is set under the mutex so the watchdog's predicate cannot miss it between its check
    // and its wait.
    platform::MutexLock lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The join only returns when the watchdog saw the flag; on a time-out the process has already
  // ended inside the watchdog.
  watchdog.join();
}

int HostApplication::main(int argc, char** argv,
                          const std::optional<std::string>& principalClassName,
                          const std::string& delegateClassName) {
  // Before any other thread exists, so that none of them takes the signals.
  platform::TerminationSignals signals;
  auto& console = platform::Console::shared();
  std::optional<double> runFor;
  std::shared_ptr<HostRunner> runner = runnerSlot();
  CLI::App options{"Runs the app and its script bundle until it is terminated."};
  HostRunner::Options described;
  options.add_option("--run-for", runFor,
                     "Seconds to run at most before terminating: the run also "
                     "ends at its own end or at a signal");
  if (runner != nullptr) {
    described = runner->options();
    // Each runner option points at its own storage; std::visit picks how to register it from the
    // pointed-to type.
    for (auto& option : described.options) {
      std::visit(
          [&](auto* value) {
            using Value = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, uint64_t>) {
              // The parser's own conversion saturates a number too large
              // for 64 bits; it is refused as out of range instead.
              options.add_option(
                  option.name,
                  [value](const CLI::results_t& results) {
                    const std::string& text = results.front();
                    auto [end, error] =
                        std::from_chars(text.data(), text.data() + text.size(), *value);
                    // The whole text must convert: "12x" stops at 'x' and is refused, and
                    // "18446744073709551616" gives result_out_of_range.
                    return error == std::errc() && end == text.data() + text.size();
                  },
                  option.description);
            } else {
              options.add_option(option.name, *value, option.description);
            }
          },
          option.value);
    }
    if (!described.version.empty()) {
      options.set_version_flag("--version", described.version);
    }
    if (!described.footer.empty()) {
      options.footer(described.footer);
    }
  }
  try {
    options.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version answer 0; every usage error the one status.
    return options.exit(e) == 0 ? 0 : kUsageErrorStatus;
  }
  // The parser only converts the text; NaN, infinity and negative values are refused here with the
  // usage status, while 0 is allowed.
  if (runFor && (!std::isfinite(*runFor) || *runFor < 0)) {
    console.print("--run-for needs a number of seconds, 0 or more");
    return kUsageErrorStatus;
  }
  // Any principal class name is refused; an unknown class answers 1, not the usage status.
  if (principalClassName) {
    console.print("Unknown application class " + *principalClassName);
    return 1;
  }
  DelegateFactory factory;
  {
    // The factory is copied out under the lock so that it is called later without holding
    // classesMutex.
    platform::MutexLock lock(classesMutex());
    auto found = delegateClasses().find(delegateClassName);
    if (found != delegateClasses().end()) {
      factory = found->second;
    }
  }
  if (!factory) {
    console.print("Unknown application delegate class " + delegateClassName);
    return 1;
  }
  if (runner != nullptr) {
    // A refusal from prepare returns before the main loop is bound or any delegate exists.
    if (int status = runner->prepare(signals); status != 0) {
      return status;
    }
  }

  auto& loop = platform::MainLoop::shared();
  // Bound before relaunch, so the delegate's launch already runs with the main loop on this
  // thread.
  loop.bindToCurrentThread();
  auto& application = shared();
  // Keeping the factory lets later relaunch calls build a delegate of the same class.
  application.factory_ = factory;
  application.relaunch(std::nullopt);
  if (runner != nullptr) {
    runner->run(runFor, signals);
  } else {
    // The handler posts the stop into the loop instead of stopping the loop where the signal is
    // seen.
    signals.setHandler([&loop](int) { loop.post([&loop] { loop.stop(); }); });
    if (runFor) {
      loop.postAfter(*runFor, [&loop] { loop.stop(); });
    }
    // A signal already requested before this point would never post a stop, so the loop is skipped
    // altogether.
    if (!signals.requested()) {
      loop.run();
    }
  }
  if (signals.requested()) {
    console.print(std::string("Terminating on ") +
                  (signals.signal() == SIGINT ? "SIGINT" : "SIGTERM"));
  }
  // Termination follows every way out of the run and comes before the runner's terminated and
  // finish calls.
  terminateApplication();
  if (runner != nullptr) {
    runner->terminated();
  }
  // The runner's status is both the return value and the status the watchdog exits with if the
  // release hangs.
  int status = runner != nullptr ? runner->finish() : 0;
  application.releaseDelegateOrExit(status);
  // A last idle run drains work queued while the delegate was released.
  loop.runUntilIdle();
  return status;
}

void HostApplication::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Only the delegate is dropped; the stored factory, the registry and the runner stay as they
  // were.
  shared().delegate_.reset();
}

}  // namespace rn
