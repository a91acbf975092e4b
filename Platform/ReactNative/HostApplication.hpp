#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/ReactNative/ApplicationDelegate.hpp"

namespace rn {

class HostRunner;

// The running application as its host sees it: the process's one application
// object, which owns the delegate, and the application main that starts it.
// Created once and never destroyed. Main thread, except where noted.
class HostApplication {
 public:
  using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;

  // How long the application main waits, after termination, for the delegate
  // (and the script runtime it owns) to be released before it exits without.
  static constexpr double kShutdownLimitSeconds = 5.0;
  // The exit status of every usage error (an unknown option, a value that
  // does not parse or is out of range).
  static constexpr int kUsageErrorStatus = 2;

  static HostApplication& shared();
  HostApplication(const HostApplication&) = delete;
  HostApplication& operator=(const HostApplication&) = delete;

  std::shared_ptr<ApplicationDelegate> delegate() const;
  // Replacing or clearing the delegate releases the previous one here.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // Makes a delegate class known by name, for `main`. Answers false when the
  // name is taken. Safe from any thread.
  static bool registerDelegateClass(const std::string& className, DelegateFactory factory)
      EXCLUDES(classesMutex());
  template <class Delegate>
  static bool registerDelegateClass(const std::string& className) {
    return registerDelegateClass(className, [] { return std::make_shared<Delegate>(); });
  }

  // The runner that `main` hands the run to; none runs the plain main loop.
  // Set before `main`.
  static void setRunner(std::shared_ptr<HostRunner> runner);

  // The application main. Only the default application class exists, so a
  // principal class name is refused. Creates the delegate of
  // `delegateClassName`, launches it and serves the main loop until the app
  // is terminated: by SIGINT or SIGTERM, at the end of "--run-for <seconds>"
  // when given, or when the runner's run is over. Termination is the app's
  // terminate sequence (the will-terminate notification, then the process's
  // work and timers are gone), the user defaults and keychain are written,
  // the runner's `terminated` and `finish` run, and the delegate is released; when that takes more
  // than kShutdownLimitSeconds (a script that never returns) the process says
  // so and exits without waiting. Answers the runner's status, else 0.
  // Options: "--run-for <seconds>" and the runner's. Answers
  // kUsageErrorStatus, with a message, for bad options; 1 for an unknown
  // delegate class; the runner's status when it refuses to start.
  static int main(int argc, char** argv, const std::optional<std::string>& principalClassName,
                  const std::string& delegateClassName);

  // A new process of the app that `main` started: releases the delegate (if
  // the previous process left one), creates a new one of the same class and
  // launches it with `launchOptions`. Answers false when `main` has not
  // chosen a delegate class.
  bool relaunch(const std::optional<platform::Dictionary>& launchOptions);

  // Test only: drops the delegate (a new process).
  static void resetForTesting();

 private:
  HostApplication() = default;

  static std::map<std::string, DelegateFactory>& delegateClasses() REQUIRES(classesMutex());
  static platform::Mutex& classesMutex();
  static std::shared_ptr<HostRunner>& runnerSlot();
  // The terminate sequence of the app, then the stores written.
  static void terminateApplication();
  // Releases the delegate within kShutdownLimitSeconds or ends the process
  // with `status`.
  void releaseDelegateOrExit(int status);

  std::shared_ptr<ApplicationDelegate> delegate_;
  DelegateFactory factory_;
};

}  // namespace rn
