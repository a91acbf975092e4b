/*
 * Runs the script runtime. The constructor turns module classes into holders, each with its own
 * serial method queue. `start` posts a main-loop task that creates the main-queue modules and then
 * queues `setUp` on the script queue. `setUp` builds the context, timers and native hooks, runs
 * the prelude, creates the remaining modules, installs each one in the script under its holder
 * index, and loads the bundle. Script calls to `__rnCallNative` go through `callNative`, which
 * runs synchronous methods inline and posts the others to the module's queue; the destructor's
 * `shutdown` drains the queues, invalidates the modules and releases them.
 */
#include "Platform/ReactNative/RCTBridge.hpp"

#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/JSInvoker.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "Platform/ReactNative/RCTInvalidating.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"
#include "Platform/ReactNative/ScriptContext.hpp"
#include "Platform/ReactNative/ScriptPrelude.hpp"
#include "Platform/ReactNative/ScriptTimers.hpp"

namespace rn {

namespace {

// Sends one line to the shared platform console.
void say(const std::string& line) {
  platform::Console::shared().print(line);
}

// How long shutdown pumps the main loop for method-queue work to finish.
constexpr double kShutdownLimitSeconds = 10.0;

}  // namespace

// Held through a shared_ptr so that the task `start` posts can keep a weak_ptr and do nothing once
// the bridge is gone.
struct RCTBridge::Impl {
  // One per accepted module class; its index in `holders` is the module id the script passes to
  // `__rnCallNative`. `module` stays null when creation failed or has not happened yet.
  struct Holder {
    RCTModuleClass moduleClass;
    std::unique_ptr<platform::SerialQueue> queue;
    std::shared_ptr<RCTBridgeModule> module;  // Guarded by `modulesMutex`.
    platform::Dictionary constants = platform::Dictionary::object();
  };

  explicit Impl(RCTBridgeDelegate& d) : delegate(d) {}

  RCTBridgeDelegate& delegate;
  // Atomic because `state()` and `isIdle` read it from any thread, while `setUp` and `loadBundle`
  // write it on the script thread.
  std::atomic<State> state{State::Created};
  // Set once by `shutdown`; after that `whenSetUp` drops work and start's posted task returns
  // early.
  std::atomic<bool> closing{false};

  mutable platform::Mutex mutex;
  // Written on the main thread by `start` and read on the script thread by `loadBundle`, hence the
  // lock.
  std::optional<std::string> bundleURL GUARDED_BY(mutex);
  // Once true, new work goes straight to the script queue, which is serial, so it lands behind
  // `setUp`.
  bool setupQueued GUARDED_BY(mutex) = false;
  // Work requested before setup was queued; `queueSetup` moves it behind `setUp` in arrival order.
  std::vector<std::function<void()>> pending GUARDED_BY(mutex);

  // Fixed once the constructor returns, so it is read without a lock; only each Holder's module
  // and constants change later.
  std::vector<std::unique_ptr<Holder>> holders;
  mutable platform::Mutex modulesMutex;

  // Declared before the script queue, so the queue (whose work refers to the
  // invoker) is gone first.
  std::shared_ptr<JSInvoker> invoker;
  // The script thread: the context and timers are touched only from its tasks.
  std::unique_ptr<platform::SerialQueue> jsQueue;
  std::unique_ptr<ScriptContext> context;  // Script thread only.
  std::unique_ptr<ScriptTimers> timers;    // Script thread only, with the context.

  void createModule(Holder& holder);
  void createMainQueueModules();
  void queueSetup();
  void whenSetUp(std::function<void()> work);
  void setUp();
  void installNativeHooks();
  JSValueRef callNative(size_t argc, const JSValueRef argv[], JSValueRef* exception);
  void loadBundle();
  void shutdown();
};

// Creates the module, attaches it and reads its constants. If any step throws or the class yields
// null, the error is logged and the holder stays empty, so the script never sees that module. Runs
// on main for main-queue modules and on the script thread for the others.
void RCTBridge::Impl::createModule(Holder& holder) {
  std::shared_ptr<RCTBridgeModule> module;
  platform::Dictionary constants = platform::Dictionary::object();
  try {
    module = holder.moduleClass.create();
    if (module != nullptr) {
      module->attach(invoker, holder.moduleClass.name, holder.queue.get());
      constants = module->constantsToExport();
      // A non-object result, such as an array, is replaced by an empty object and the module is
      // still kept.
      if (!constants.is_object()) {
        say("Native module " + holder.moduleClass.name +
            " exports constants that are not a dictionary");
        constants = platform::Dictionary::object();
      }
    }
  } catch (const std::exception& e) {
    say("Native module " + holder.moduleClass.name + " could not be created: " + e.what());
    module.reset();
  }
  if (module == nullptr) {
    return;
  }
  // Locked only to publish the result, so module constructors and `constantsToExport` run without
  // holding `modulesMutex`.
  platform::MutexLock lock(modulesMutex);
  holder.module = std::move(module);
  holder.constants = std::move(constants);
}

// Runs on the main loop before `queueSetup`, so these modules already exist when `setUp` installs
// them.
void RCTBridge::Impl::createMainQueueModules() {
  for (auto& holder : holders) {
    if (holder->moduleClass.requiresMainQueueSetup) {
      createModule(*holder);
    }
  }
}

// Queues `setUp` first and the pending work after it, all under `mutex`, so `whenSetUp` cannot
// slip work in ahead of `setUp`.
void RCTBridge::Impl::queueSetup() {
  platform::MutexLock lock(mutex);
  setupQueued = true;
  jsQueue->async([this] { setUp(); });
  for (auto& work : pending) {
    jsQueue->async(std::move(work));
  }
  pending.clear();
}

// Routes work by phase. It is dropped once shutdown has begun and queued once setup is queued. It
// runs at once on the caller's thread when `start` already failed without a URL, so the work can
// log why. Otherwise it waits in `pending`.
void RCTBridge::Impl::whenSetUp(std::function<void()> work) {
  platform::MutexLock lock(mutex);
  if (closing.load()) {
    return;
  }
  if (setupQueued) {
    jsQueue->async(std::move(work));
  } else if (state.load() == State::Failed) {
    // No script thread work will ever run; the work still reports why.
    work();
  } else {
    pending.push_back(std::move(work));
  }
}

// Order matters here. Hooks and timers exist before the prelude runs. The prelude runs before
// modules are installed through `__rnInstallModule`. Modules are installed before the bundle
// loads, so the bundle finds them.
void RCTBridge::Impl::setUp() {
  context = std::make_unique<ScriptContext>();
  invoker->setContext(context.get());
  timers = std::make_unique<ScriptTimers>(invoker);
  timers->install(*context);
  installNativeHooks();
  // If the prelude throws, the non-main modules are never created and the bundle never loads.
  if (!context->evaluate(ScriptPrelude::source(), ScriptPrelude::sourceURL())) {
    state = State::Failed;
    return;
  }
  for (auto& holder : holders) {
    if (!holder->moduleClass.requiresMainQueueSetup) {
      createModule(*holder);
    }
  }
  // The loop index is the module id, and a holder without a module keeps its id reserved. For
  // example, with holders A, B (failed) and C, the script gets ids 0 and 2.
  for (size_t id = 0; id < holders.size(); ++id) {
    std::shared_ptr<RCTBridgeModule> module;
    platform::Dictionary constants;
    {
      // The module and constants are copied under the lock so the script calls below run unlocked.
      platform::MutexLock lock(modulesMutex);
      module = holders[id]->module;
      constants = holders[id]->constants;
    }
    if (module == nullptr) {
      continue;
    }
    platform::Dictionary names = platform::Dictionary::array();
    for (const auto& method : module->methods()) {
      names.push_back(method.name);
    }
    // Each method's position in `names` is the method id that `callNative` later indexes into
    // `methods()`.
    context->callGlobal("__rnInstallModule",
                        platform::Dictionary::array({holders[id]->moduleClass.name, id,
                                                     std::move(constants), std::move(names)}));
  }
  loadBundle();
}

// The hooks capture `this` or the context by reference, so they are usable only while the context
// lives; `shutdown` destroys it on the script thread.
void RCTBridge::Impl::installNativeHooks() {
  ScriptContext& ctx = *context;
  ctx.setProperty(
      ctx.global(), "__rnCallNative",
      ctx.makeFunction([this](size_t argc, const JSValueRef argv[], JSValueRef* exception) {
        return callNative(argc, argv, exception);
      }));
  ctx.setProperty(ctx.global(), "__rnLog",
                  ctx.makeFunction([&ctx](size_t argc, const JSValueRef argv[], JSValueRef*) {
                    std::string level = argc > 0 ? ctx.toString(argv[0]) : "log";
                    std::string text = argc > 1 ? ctx.toString(argv[1]) : "";
                    // A missing level means "log", which prints the text bare; any other level is
                    // prefixed, e.g. level "warn" with "hi" prints "[warn] hi".
                    say(level == "log" ? text : "[" + level + "] " + text);
                    return JSValueRef{nullptr};
                  }));
  // Milliseconds since 1970 on the platform clock, for the script's Date.
  ctx.setProperty(ctx.global(), "__rnNow",
                  ctx.makeFunction([&ctx](size_t, const JSValueRef[], JSValueRef*) {
                    // The clock value is scaled by 1000, so a clock at 2.5 gives 2500.
                    return JSValueMakeNumber(ctx.ref(), platform::Clock::shared().now() * 1000.0);
                  }));
  ctx.setProperty(ctx.global(), "__rnReportError",
                  ctx.makeFunction([&ctx](size_t argc, const JSValueRef argv[], JSValueRef*) {
                    // Called with no argument, it reports nothing.
                    if (argc > 0) {
                      ctx.reportException(argv[0]);
                    }
                    return JSValueRef{nullptr};
                  }));
}

// `argv[0]` is the module id, `argv[1]` the method id, and the rest are the method's arguments.
// Each failure sets `*exception` to a script error and returns null.
JSValueRef RCTBridge::Impl::callNative(size_t argc, const JSValueRef argv[],
                                       JSValueRef* exception) {
  ScriptContext& ctx = *context;
  auto fail = [&](const std::string& kind, const std::string& message) {
    *exception = ctx.makeError(kind, message);
    return nullptr;
  };
  if (argc < 2) {
    return fail("Error", "a native call needs a module and a method");
  }
  auto moduleId = static_cast<size_t>(JSValueToNumber(ctx.ref(), argv[0], nullptr));
  auto methodId = static_cast<size_t>(JSValueToNumber(ctx.ref(), argv[1], nullptr));
  // A null module means creation failed or has not happened yet.
  if (moduleId >= holders.size()) {
    return fail("Error", "no such native module");
  }
  Holder& holder = *holders[moduleId];
  std::shared_ptr<RCTBridgeModule> module;
  {
    platform::MutexLock lock(modulesMutex);
    module = holder.module;
  }
  if (module == nullptr || methodId >= module->methods().size()) {
    return fail("Error", "no such native method of " + holder.moduleClass.name);
  }
  const RCTMethodInfo& method = module->methods()[methodId];
  std::string label = holder.moduleClass.name + "." + method.name;
  // `argc` is at least 2 here, so this cannot wrap; a call with argc 4 passes 2 arguments.
  size_t given = argc - 2;
  if (given != method.argumentCount) {
    return fail("Error", label + " was called with " + std::to_string(given) +
                             " arguments but expects " + std::to_string(method.argumentCount) +
                             " arguments.");
  }
  std::vector<ScriptArgument> args;
  args.reserve(given);
  for (size_t i = 0; i < given; ++i) {
    JSValueRef value = argv[i + 2];
    // A script function becomes a response sender block, labelled by its one-based position
    // (`argv[2]` is argument 1).
    if (ctx.isFunction(value)) {
      args.emplace_back(RCTResponseSenderBlock::forScriptFunction(
          invoker, ctx, JSValueToObject(ctx.ref(), value, nullptr),
          label + " argument " + std::to_string(i + 1)));
      continue;
    }
    // Any other value must convert to a Dictionary, or the call fails with a TypeError.
    auto converted = ctx.toDictionary(value);
    if (!converted) {
      return fail("TypeError", label + ": argument " + std::to_string(i + 1) +
                                   " cannot be passed to native code");
    }
    args.emplace_back(std::move(*converted));
  }
  std::string error;
  // Synchronous methods run right here on the script thread, and their Dictionary answer is
  // converted back to a script value.
  if (method.isSynchronous) {
    auto result = method.callSynchronously(args, error);
    if (!result) {
      return fail("TypeError", label + ": " + error);
    }
    return ctx.toValue(*result);
  }
  // `bind` converts the arguments now, so kind errors surface as script exceptions at once; only
  // the call itself waits on the method queue.
  auto call = method.bind(args, error);
  if (!call) {
    return fail("TypeError", label + ": " + error);
  }
  // The module stays alive until its queue has drained at shutdown, so the call
  // needs no reference of its own.
  holder.queue->async([call = std::move(call), label] {
    // An exception from the method is logged with its label and does not reach the script.
    try {
      call();
    } catch (const std::exception& e) {
      say(label + " failed: " + e.what());
    }
  });
  return nullptr;
}

// Fails the runtime when the URL is not a file URL, the file does not open, or the read errors;
// otherwise the whole file is evaluated as one source.
void RCTBridge::Impl::loadBundle() {
  std::optional<std::string> url;
  {
    platform::MutexLock lock(mutex);
    url = bundleURL;
  }
  auto path = url ? FileURL::toPath(*url) : std::nullopt;
  if (!path) {
    say("Script bundle not loaded: " + url.value_or("") + " is not a file URL");
    state = State::Failed;
    return;
  }
  std::ifstream file(*path, std::ios::binary);
  std::stringstream text;
  if (file) {
    text << file.rdbuf();
  }
  if (!file || file.bad()) {
    say("Script bundle not loaded: cannot read " + path->string());
    state = State::Failed;
    return;
  }
  // Running only when evaluation succeeded; a throwing bundle leaves Failed.
  state = context->evaluate(text.str(), *url) ? State::Running : State::Failed;
  if (state.load() == State::Failed) {
    say("Script bundle " + path->filename().string() + " failed while it ran");
  }
}

// The exchange makes later calls return at once. Order: close the invoker, drop pending work,
// release the context on the script thread, invalidate modules on their own queues, then destroy
// the queues and release the modules.
void RCTBridge::Impl::shutdown() {
  if (closing.exchange(true)) {
    return;
  }
  invoker->close();
  bool scriptSide;
  {
    platform::MutexLock lock(mutex);
    scriptSide = setupQueued;
    pending.clear();
  }
  auto& loop = platform::MainLoop::shared();
  // The loop is pumped only on the main thread while the loop is alive; otherwise `drain` returns
  // without waiting.
  bool pump = loop.isMainThread() && !loop.isShutdown();
  auto drain = [&](const std::shared_ptr<std::atomic<int>>& remaining) {
    // Waits up to 10 seconds of main-loop running for `remaining` to reach zero, and logs if it
    // does not.
    if (pump && !loop.runUntil([&] { return remaining->load() == 0; }, kShutdownLimitSeconds)) {
      say("Script runtime shutdown: native work is still running");
    }
  };

  // What the script thread already holds still runs, its native calls
  // included (replies and events are refused from now on); then the context
  // goes. The main loop is pumped meanwhile for method-queue work that waits on
  // main.
  auto remaining = std::make_shared<std::atomic<int>>(0);
  // Without queued setup there is no context to release on the script thread.
  if (scriptSide) {
    ++*remaining;
    jsQueue->async([this, remaining] {
      // The invoker drops its context pointer before the context is destroyed.
      invoker->setContext(nullptr);
      timers.reset();
      context.reset();
      --*remaining;
    });
  }
  drain(remaining);
  // Waits for every script-queue task to finish, even when `drain` did not pump.
  jsQueue->waitIdle();

  // Nothing can reach a method queue any more: invalidate each module after
  // what its queue still holds.
  for (auto& holder : holders) {
    std::shared_ptr<RCTBridgeModule> module;
    {
      platform::MutexLock lock(modulesMutex);
      module = holder->module;
    }
    // Only modules implementing RCTInvalidating are invalidated; a null module casts to null and
    // is skipped.
    auto* invalidating = dynamic_cast<RCTInvalidating*>(module.get());
    if (invalidating == nullptr) {
      continue;
    }
    ++*remaining;
    // A raw pointer is captured; the holder keeps the module until after its queue is reset.
    holder->queue->async([invalidating, remaining, name = holder->moduleClass.name] {
      try {
        invalidating->invalidate();
      } catch (const std::exception& e) {
        say("Native module " + name + " failed to invalidate: " + e.what());
      }
      --*remaining;
    });
  }
  drain(remaining);
  for (auto& holder : holders) {
    holder->queue.reset();
  }
  jsQueue.reset();
  platform::MutexLock lock(modulesMutex);
  // Released in reverse holder order, under the lock, so `moduleForName` sees either the module or
  // null.
  for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
    (*it)->module.reset();
  }
}

// Registry classes come first and extras after, so the first class with a given name wins. An
// extra named like a registry class is skipped, as is any class with an empty name or no `create`.
RCTBridge::RCTBridge(RCTBridgeDelegate& delegate, std::vector<RCTModuleClass> extraModules)
    : impl_(std::make_shared<Impl>(delegate)) {
  // The script queue must exist before the invoker, which takes it by reference.
  impl_->jsQueue = std::make_unique<platform::SerialQueue>("rn.script");
  impl_->invoker = std::make_shared<JSInvoker>(*impl_->jsQueue);
  auto classes = RCTModuleRegistry::shared().classes();
  for (auto& extra : extraModules) {
    classes.push_back(std::move(extra));
  }
  for (auto& cls : classes) {
    bool taken = false;
    for (const auto& holder : impl_->holders) {
      taken = taken || holder->moduleClass.name == cls.name;
    }
    if (taken || cls.name.empty() || !cls.create) {
      say("Native module " + cls.name + " skipped: its name is empty or already taken");
      continue;
    }
    auto holder = std::make_unique<Impl::Holder>();
    holder->queue = std::make_unique<platform::SerialQueue>("rn.module." + cls.name);
    holder->moduleClass = std::move(cls);
    impl_->holders.push_back(std::move(holder));
  }
}

RCTBridge::~RCTBridge() {
  impl_->shutdown();
}

// Main thread only. Once `state` leaves Created, later calls return at once.
void RCTBridge::start() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  if (impl_->state.load() != State::Created) {
    return;
  }
  impl_->state = State::Loading;
  auto url = impl_->delegate.sourceURLForBridge(*this);
  {
    platform::MutexLock lock(impl_->mutex);
    impl_->bundleURL = url;
  }
  if (!url) {
    say("No script bundle: the app gave no bundle URL, so there is no script to run");
    impl_->state = State::Failed;
    return;
  }
  // Main-queue modules are made on a later turn of the main loop, as the
  // platform does, so that what the caller sets up in this turn (the window and
  // its root view controller) already exists when they are created.
  std::weak_ptr<Impl> weak = impl_;
  // The weak pointer turns the task into a no-op if the bridge was destroyed or began closing
  // before this turn.
  platform::MainLoop::shared().post([weak] {
    auto impl = weak.lock();
    if (impl == nullptr || impl->closing.load()) {
      return;
    }
    impl->createMainQueueModules();
    impl->queueSetup();
  });
}

RCTBridge::State RCTBridge::state() const {
  return impl_->state.load();
}

// Not idle until start's outcome is known, and idle once closing. Otherwise it is idle only when
// the script queue and every method queue are idle; a native call still on its queue makes it
// false.
bool RCTBridge::isIdle() const {
  State state = impl_->state.load();
  if (state == State::Created || state == State::Loading) {
    return false;
  }
  if (state == State::Invalidated || impl_->closing.load()) {
    return true;
  }
  if (impl_->jsQueue != nullptr && !impl_->jsQueue->isIdle()) {
    return false;
  }
  for (const auto& holder : impl_->holders) {
    if (holder->queue != nullptr && !holder->queue->isIdle()) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> RCTBridge::bundleURL() const {
  platform::MutexLock lock(impl_->mutex);
  return impl_->bundleURL;
}

void RCTBridge::runApplication(const std::string& moduleName,
                               const platform::Dictionary& initialProperties) {
  Impl* impl = impl_.get();
  impl->whenSetUp([impl, moduleName, initialProperties] {
    // Checked when the work runs, so it sees the state `setUp` left. When `start` failed without a
    // URL, this runs on the caller's thread and just logs.
    if (impl->state.load() != State::Running || impl->context == nullptr) {
      say("Not starting " + moduleName + ": the script bundle did not load");
      return;
    }
    // The root tag passed to the script is fixed at 1.
    platform::Dictionary parameters = {{"rootTag", 1}, {"initialProps", initialProperties}};
    impl->context->callGlobal("__rnRunApplication",
                              platform::Dictionary::array({moduleName, std::move(parameters)}));
  });
}

void RCTBridge::evaluateScript(const std::string& source, const std::string& sourceURL) {
  Impl* impl = impl_.get();
  impl->whenSetUp([impl, source, sourceURL] {
    if (impl->context == nullptr) {
      say("Script not run: the script runtime has no context");
      return;
    }
    // The evaluation's result is ignored and does not change `state`.
    impl->context->evaluate(source, sourceURL);
  });
}

// Names are unique by construction, so the first match is the only one; it is null until created
// or if creation failed.
std::shared_ptr<RCTBridgeModule> RCTBridge::moduleForName(const std::string& name) const {
  platform::MutexLock lock(impl_->modulesMutex);
  for (const auto& holder : impl_->holders) {
    if (holder->moduleClass.name == name) {
      return holder->module;
    }
  }
  return nullptr;
}

}  // namespace rn
