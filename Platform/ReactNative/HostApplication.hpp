#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ReactNative/ApplicationDelegate.hpp"

namespace rn {

// The running application as its host sees it: the process's one application
// object, which owns the delegate, and the application main that starts it.
// Created once and never destroyed. Main thread, except where noted.
class HostApplication {
 public:
  using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;

  static HostApplication& shared();
  HostApplication(const HostApplication&) = delete;
  HostApplication& operator=(const HostApplication&) = delete;

  std::shared_ptr<ApplicationDelegate> delegate() const;
  // Replacing or clearing the delegate releases the previous one here.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  // Makes a delegate class known by name, for `main`. Answers false when the
  // name is taken. Safe from any thread.
  static bool registerDelegateClass(const std::string& className, DelegateFactory factory);
  template <class Delegate>
  static bool registerDelegateClass(const std::string& className) {
    return registerDelegateClass(className, [] { return std::make_shared<Delegate>(); });
  }

  // The application main. Only the default application class exists, so a
  // principal class name is refused. Creates the delegate of
  // `delegateClassName`, launches it and serves the main loop, then releases the
  // delegate and answers the exit status.
  // Options: "--run-for <seconds>" (default 2; how long the app runs before it
  // terminates) and "--virtual-time" (run on the virtual clock). Answers
  // non-zero, with a message, for bad options or an unknown delegate class.
  static int main(int argc, char** argv, const std::optional<std::string>& principalClassName,
                  const std::string& delegateClassName);

  // Test only: drops the delegate (a new process).
  static void resetForTesting();

 private:
  HostApplication() = default;

  static std::map<std::string, DelegateFactory>& delegateClasses();
  static std::mutex& classesMutex();

  std::shared_ptr<ApplicationDelegate> delegate_;
};

}  // namespace rn
