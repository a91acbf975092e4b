#include "Platform/ReactNative/HostApplication.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace rn {

namespace {

// Virtual-time runs move the clock in these steps, each after giving the
// script and method-queue threads a moment to post their work.
constexpr double kVirtualStepSeconds = 0.05;
constexpr double kVirtualPumpSeconds = 0.002;

}  // namespace

HostApplication& HostApplication::shared() {
  static HostApplication* application = new HostApplication();
  return *application;
}

std::shared_ptr<ApplicationDelegate> HostApplication::delegate() const {
  return delegate_;
}

void HostApplication::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  auto previous = std::move(delegate_);
  delegate_ = std::move(delegate);
  previous.reset();
}

std::map<std::string, HostApplication::DelegateFactory>& HostApplication::delegateClasses() {
  static auto* classes = new std::map<std::string, DelegateFactory>();
  return *classes;
}

std::mutex& HostApplication::classesMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

bool HostApplication::registerDelegateClass(const std::string& className, DelegateFactory factory) {
  std::lock_guard lock(classesMutex());
  return delegateClasses().emplace(className, std::move(factory)).second;
}

int HostApplication::main(int argc, char** argv,
                          const std::optional<std::string>& principalClassName,
                          const std::string& delegateClassName) {
  auto& console = platform::Console::shared();
  double runFor = 2.0;
  bool virtualTime = false;
  CLI::App options{"Runs the app and its script bundle, then terminates."};
  options.add_option("--run-for", runFor, "Seconds to run before terminating (default 2)");
  options.add_flag("--virtual-time", virtualTime, "Run on the virtual clock");
  try {
    options.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return options.exit(e);
  }
  if (!std::isfinite(runFor) || runFor < 0) {
    console.print("--run-for needs a number of seconds, 0 or more");
    return 2;
  }
  if (principalClassName) {
    console.print("Unknown application class " + *principalClassName);
    return 1;
  }
  DelegateFactory factory;
  {
    std::lock_guard lock(classesMutex());
    auto found = delegateClasses().find(delegateClassName);
    if (found != delegateClasses().end()) {
      factory = found->second;
    }
  }
  if (!factory) {
    console.print("Unknown application delegate class " + delegateClassName);
    return 1;
  }

  auto& clock = platform::Clock::shared();
  auto& loop = platform::MainLoop::shared();
  if (virtualTime) {
    clock.useVirtualTime(clock.now());
    loop.reset();
  } else {
    loop.bindToCurrentThread();
  }
  auto& application = shared();
  application.setDelegate(factory());
  if (!application.delegate()->application(application, std::nullopt)) {
    console.print("The application delegate did not finish launching");
  }
  if (virtualTime) {
    for (double elapsed = 0; elapsed < runFor; elapsed += kVirtualStepSeconds) {
      loop.runUntil([] { return false; }, kVirtualPumpSeconds);
      loop.advance(std::min(kVirtualStepSeconds, runFor - elapsed));
    }
  } else {
    loop.postAfter(runFor, [&loop] { loop.stop(); });
    loop.run();
  }
  application.setDelegate(nullptr);
  loop.runUntilIdle();
  return 0;
}

void HostApplication::resetForTesting() {
  shared().delegate_.reset();
}

}  // namespace rn
