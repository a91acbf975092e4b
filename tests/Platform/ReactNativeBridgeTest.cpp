/*
 * Exercises RCTBridge end to end: bundle loading, native module creation and method calls,
 * replies, events, console and AppRegistry, timers, microtasks and shutdown. The fixture acts as
 * the bridge's own delegate and hands it the file URL of a bundle written to a temporary
 * directory. Test modules write what they observe into one shared, mutex-guarded Record. Tests
 * wait on that record or on captured console lines while the virtual clock is advanced explicitly.
 * Because script evaluation and module methods run off the test thread, runAndWait sends a marker
 * report after each step. When that marker comes back, everything queued before it is known to
 * have run.
 */
#include "Platform/ReactNative/RCTBridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/ReactNative/FileURL.hpp"
#include "Platform/ReactNative/RCTBridgeModule.hpp"
#include "Platform/ReactNative/RCTEventEmitter.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace {

using platform::Console;
using platform::Dictionary;
using rn::RCTBridge;
using rn::RCTResponseSenderBlock;

// What the test modules saw; it outlives the modules, which the runtime owns.
struct Record {
  // Guards every field, since module methods run on their own method queues and the script thread
  // while the test reads from the main thread.
  std::mutex mutex;
  std::vector<Dictionary> reports;
  std::vector<Dictionary> echoed;
  bool echoOnMethodQueue = false;
  // Starts false, so the check that RNTestModule was built on the main thread fails if the module
  // is never created.
  bool emitterCreatedOnMain = false;
  // Starts true for the same reason: the check that Plain was not built on the main thread only
  // passes if its constructor actually ran.
  bool plainCreatedOnMain = true;
  int starts = 0;
  int stops = 0;
  // A reply block the script handed to keep(), held so that the shutdown test can invoke it after
  // the bridge is gone.
  std::optional<RCTResponseSenderBlock> kept;

  void reset() {
    std::lock_guard lock(mutex);
    reports.clear();
    echoed.clear();
    echoOnMethodQueue = false;
    emitterCreatedOnMain = false;
    plainCreatedOnMain = true;
    starts = 0;
    stops = 0;
    kept.reset();
  }
};

Record& record() {
  // Never deleted, so modules the runtime destroys late can still write to it.
  static Record* r = new Record();
  return *r;
}

// A module created on the main thread that sends events and echoes every
// argument kind.
class RNTestModule : public rn::RCTEventEmitter {
 public:
  static bool requiresMainQueueSetup() { return true; }

  RNTestModule() {
    record().emitterCreatedOnMain = platform::MainLoop::shared().isMainThread();
    // The parameter types of each exported method decide what the bridge accepts from script;
    // echo's list drives the argument-type errors that BadCallsThrowScriptErrorsNamingTheMethod
    // expects.
    exportMethod("echo", &RNTestModule::echo);
    exportMethod("report", &RNTestModule::report);
    exportMethod("replyTwice", &RNTestModule::replyTwice);
    exportMethod("keep", &RNTestModule::keep);
    exportMethod("count", &RNTestModule::count);
  }

  // Exposed to script as a property of the module, read there as `m.answer`.
  Dictionary constantsToExport() override { return {{"answer", 42}}; }
  // Only these names may be sent; any other name is refused with a console line.
  std::vector<std::string> supportedEvents() const override { return {"ping", "pong"}; }
  // The events test expects one start when the first listener is added, not one per listener.
  void startObserving() override {
    std::lock_guard lock(record().mutex);
    ++record().starts;
  }
  void stopObserving() override {
    std::lock_guard lock(record().mutex);
    ++record().stops;
  }

  // Takes one parameter of each kind; `nothing` is a Dictionary parameter that receives the
  // script's null.
  void echo(const Dictionary& object, const Dictionary& array, const std::string& text,
            double number, int64_t integer, bool flag, const Dictionary& nothing,
            RCTResponseSenderBlock reply) {
    Dictionary all = Dictionary::array({object, array, text, number, integer, flag, nothing});
    {
      std::lock_guard lock(record().mutex);
      record().echoed.push_back(all);
      // Records whether the call arrived on this module's own method queue rather than on some
      // other thread.
      record().echoOnMethodQueue = methodQueue() != nullptr && methodQueue()->isCurrent();
    }
    reply(all);
  }
  void report(const Dictionary& value) {
    std::lock_guard lock(record().mutex);
    record().reports.push_back(value);
  }
  void replyTwice(RCTResponseSenderBlock reply) {
    // The second call is expected to be refused with a console line naming the method and
    // argument, and not to reach the script.
    reply(Dictionary::array({"first"}));
    reply(Dictionary::array({"second"}));
  }
  void keep(RCTResponseSenderBlock reply) {
    std::lock_guard lock(record().mutex);
    record().kept = reply;
  }
  // The int parameter makes the bridge reject numbers outside int range, such as 1e30, before this
  // runs.
  void count(int value, RCTResponseSenderBlock reply) { reply(Dictionary::array({value + 1})); }
};

// A module the script sees under a name of its own, created on the script thread.
class RNPlainModule : public rn::RCTBridgeModule {
 public:
  // The script sees this module as NativeModules.Plain; its registered name "RNPlainModule" is
  // neither exposed to script nor accepted by moduleForName.
  static std::string moduleName() { return "Plain"; }

  // Unlike RNTestModule it does not ask for main-queue setup, and the first test expects it to be
  // built off the main thread.
  RNPlainModule() {
    record().plainCreatedOnMain = platform::MainLoop::shared().isMainThread();
    exportMethod("ping", &RNPlainModule::ping);
  }
  void ping(RCTResponseSenderBlock reply) { reply(Dictionary::array()); }
};

[[maybe_unused]] const bool kTestModuleRegistered =
    rn::RCTRegisterModule<RNTestModule>("RNTestModule");
[[maybe_unused]] const bool kPlainModuleRegistered =
    rn::RCTRegisterModule<RNPlainModule>("RNPlainModule");

// The fixture is the bridge delegate, so the bridge asks it for the bundle URL through
// sourceURLForBridge.
class ReactNativeBridgeTest : public testsupport::VirtualTimeTest, public rn::RCTBridgeDelegate {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    record().reset();
    Console::shared().startCapture();
  }
  void TearDown() override {
    // The bridge is destroyed first, while the loop and the capture from the base fixture still
    // exist.
    bridge_.reset();
    Console::shared().stopCapture();
    VirtualTimeTest::TearDown();
  }

  std::optional<std::string> sourceURLForBridge(RCTBridge&) override { return url_; }

  // Writes `source` as the bundle and starts a runtime on it.
  void start(const std::string& source) {
    auto path = dir_ / "bundle.js";
    std::ofstream(path) << source;
    url_ = rn::FileURL::fromPath(path);
    // Each call replaces any previous bridge with a new one on the new URL.
    startWithURL(url_);
  }
  void startWithURL(std::optional<std::string> url) {
    url_ = std::move(url);
    bridge_ = std::make_unique<RCTBridge>(*this);
    bridge_->start();
  }

  bool waitFor(const std::function<bool()>& done) { return loop().runUntil(done, 20.0); }
  bool waitForConsole(const std::string& text) {
    return waitFor([&] { return Console::shared().contains(text); });
  }
  bool waitForReports(size_t count) {
    return waitFor([&] { return reports().size() >= count; });
  }
  bool waitForState(RCTBridge::State state) {
    return waitFor([&] { return bridge_->state() == state; });
  }
  std::vector<Dictionary> reports() {
    std::lock_guard lock(record().mutex);
    return record().reports;
  }
  // Runs `script`, then waits for the report `marker` it ends with.
  void runAndWait(const std::string& script, const std::string& marker) {
    size_t before = reports().size();
    // The marker report is appended to the same script, so it arrives only after everything the
    // script queued before it.
    bridge_->evaluateScript(script + "\nNativeModules.RNTestModule.report('" + marker + "');",
                            "step.js");
    ASSERT_TRUE(waitFor([&] {
      auto all = reports();
      // Requires the newest report to be this marker, not just any new report, so an earlier late
      // report cannot satisfy the wait.
      return all.size() > before && all.back() == marker;
    }));
  }
  std::shared_ptr<RNTestModule> testModule() {
    // Yields null if the module was never created or is of another type.
    return std::dynamic_pointer_cast<RNTestModule>(bridge_->moduleForName("RNTestModule"));
  }

  testsupport::TempDir dir_;
  std::optional<std::string> url_;
  std::unique_ptr<RCTBridge> bridge_;
};

TEST_F(ReactNativeBridgeTest, ModulesAreCreatedOnceWhereTheyAskWithTheirOwnQueues) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "m.report([m.answer, typeof NativeModules.Plain.ping, typeof NativeModules.RNPlainModule,\n"
      "          Object.keys(NativeModules).indexOf('RNTestModule') >= 0]);\n");
  ASSERT_TRUE(waitForReports(1));
  // The expected array reads: constant 42, Plain.ping is a function, the registered name is absent
  // from NativeModules, and the module's own name is listed among its keys.
  EXPECT_EQ(reports()[0], Dictionary::parse(R"([42, "function", "undefined", true])"));
  // The report arrives while the bundle still runs; the state follows after.
  EXPECT_TRUE(waitForState(RCTBridge::State::Running));
  EXPECT_TRUE(record().emitterCreatedOnMain);
  EXPECT_FALSE(record().plainCreatedOnMain);

  auto test = bridge_->moduleForName("RNTestModule");
  auto plain = bridge_->moduleForName("Plain");
  ASSERT_NE(test, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(test->scriptName(), "RNTestModule");
  EXPECT_EQ(plain->scriptName(), "Plain");
  ASSERT_NE(test->methodQueue(), nullptr);
  ASSERT_NE(plain->methodQueue(), nullptr);
  // Each module is expected to get its own method queue, not a shared one.
  EXPECT_NE(test->methodQueue(), plain->methodQueue());
  EXPECT_EQ(bridge_->moduleForName("RNPlainModule"), nullptr);
}

TEST_F(ReactNativeBridgeTest, EveryArgumentKindReachesTheMethodAndTheReplyReachesTheScript) {
  start(
      "NativeModules.RNTestModule.echo({a: 1, b: {c: [1, 'x']}, d: undefined}, [1, 'two', true, "
      "null],\n"
      "  'h\\u00e9llo \\ud83d\\ude97', 1.5, 42, true, null, function () {\n"
      "    NativeModules.RNTestModule.report(Array.prototype.slice.call(arguments));\n"
      "  });\n");
  ASSERT_TRUE(waitForReports(1));
  // The property `d: undefined` is dropped on the way to native code, and the escaped script text
  // arrives as UTF-8, including the surrogate pair.
  Dictionary expected = Dictionary::array({Dictionary::parse(R"({"a": 1, "b": {"c": [1, "x"]}})"),
                                           Dictionary::parse(R"([1, "two", true, null])"),
                                           "h\u00e9llo \U0001F697", 1.5, 42, true, nullptr});
  std::lock_guard lock(record().mutex);
  ASSERT_EQ(record().echoed.size(), 1u);
  EXPECT_TRUE(platform::sameContent(record().echoed[0], expected)) << record().echoed[0].dump();
  // Confirms echo ran on its method queue; the reply then travels back, and the script reports the
  // same array it was given.
  EXPECT_TRUE(record().echoOnMethodQueue);
  EXPECT_TRUE(platform::sameContent(record().reports[0], expected)) << record().reports[0].dump();
}

TEST_F(ReactNativeBridgeTest, BadCallsThrowScriptErrorsNamingTheMethod) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "function attempt(f) { try { f(); m.report('no error'); } catch (e) { m.report(String(e)); "
      "} }\n"
      "attempt(function () { m.nope(1); });\n"
      "attempt(function () { m.report(); });\n"
      "attempt(function () { m.echo({}, [], 5, 1, 1, true, null, function () {}); });\n"
      "attempt(function () { m.echo({}, [], 's', '1', 1, true, null, function () {}); });\n"
      "attempt(function () { m.echo({}, [], 's', 1, 1, 1, null, function () {}); });\n"
      "attempt(function () { m.echo({}, [], 's', 1, 1, true, null, 'not a function'); });\n"
      "attempt(function () { m.echo(function () {}, [], 's', 1, 1, true, null, function () {}); "
      "});\n"
      "attempt(function () { m.count(1e30, function () {}); });\n"
      "var cyclic = {}; cyclic.self = cyclic;\n"
      "attempt(function () { m.report(cyclic); });\n");
  // Each attempt reports exactly once, either the error text or 'no error', so nine reports come
  // back, one per attempt.
  ASSERT_TRUE(waitForReports(9));
  std::vector<std::string> expected = {
      "nope",
      "Error: RNTestModule.report was called with 0 arguments but expects 1 arguments.",
      "TypeError: RNTestModule.echo: argument 3 must be a string",
      "TypeError: RNTestModule.echo: argument 4 must be a number",
      "TypeError: RNTestModule.echo: argument 6 must be a boolean",
      "TypeError: RNTestModule.echo: argument 8 must be a function",
      "TypeError: RNTestModule.echo: argument 1 must be a value, not a function",
      "TypeError: RNTestModule.count: argument 1 must be a number in range",
      "TypeError: RNTestModule.report: argument 1 cannot be passed to native code",
  };
  auto got = reports();
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(got[i].is_string()) << i;
    EXPECT_NE(got[i].get<std::string>().find(expected[i]), std::string::npos)
        << i << ": " << got[i].get<std::string>();
  }
  std::lock_guard lock(record().mutex);
  // Every bad echo call was rejected before it reached the native method, so nothing was echoed.
  EXPECT_TRUE(record().echoed.empty());
}

TEST_F(ReactNativeBridgeTest, ASecondReplyIsRefusedAndTheScriptHearsOnlyTheFirst) {
  start(
      "NativeModules.RNTestModule.replyTwice(function (v) { NativeModules.RNTestModule.report(v); "
      "});");
  ASSERT_TRUE(
      waitForConsole("Reply refused: RNTestModule.replyTwice argument 1 was already called"));
  // The empty step only flushes the script queue, showing that no "second" report arrives after
  // "first".
  runAndWait("", "marker");
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"first", "marker"}));
}

TEST_F(ReactNativeBridgeTest, NativeRepliesAnswerOnceAndOnlyWithAnArray) {
  std::vector<Dictionary> answers;
  RCTResponseSenderBlock reply([&](const Dictionary& args) { answers.push_back(args); }, "probe");
  RCTResponseSenderBlock copy = reply;
  // An object instead of an array is refused and does not count as the block's one invocation.
  reply(Dictionary::object());
  EXPECT_FALSE(reply.wasInvoked());
  // The copy shares the invoked state with the original: once the copy answers, the original's
  // later call is refused as already called.
  copy(Dictionary::array({1}));
  reply(Dictionary::array({2}));
  EXPECT_EQ(answers, (std::vector<Dictionary>{Dictionary::array({1})}));
  EXPECT_TRUE(reply.wasInvoked());
  EXPECT_TRUE(Console::shared().contains("Reply refused: probe takes an array of arguments"));
  EXPECT_TRUE(Console::shared().contains("Reply refused: probe was already called"));
  // A default-constructed block is empty, is false when tested, and only logs when called.
  RCTResponseSenderBlock empty;
  EXPECT_FALSE(static_cast<bool>(empty));
  empty(Dictionary::array());
  EXPECT_TRUE(Console::shared().contains("Reply refused: the callback is empty"));
}

TEST_F(ReactNativeBridgeTest, EventsReachListenersAndObservingFollowsTheFirstAndLastListener) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "var emitter = new NativeEventEmitter(m);\n"
      "var a = emitter.addListener('ping', function (body) { m.report(['a', body]); });\n"
      "var b = emitter.addListener('ping', function (body) { m.report(['b', body]); });\n"
      "m.report('listening');\n");
  ASSERT_TRUE(waitForReports(1));
  auto module = testModule();
  ASSERT_NE(module, nullptr);
  // Listener registration reaches native code asynchronously, so the count is awaited instead of
  // read at once.
  ASSERT_TRUE(waitFor([&] { return module->listenerCount() == 2; }));
  EXPECT_EQ(record().starts, 1);

  module->sendEventWithName("ping", {{"n", 1}});
  // Any value can be an event body; here it is a bare boolean.
  module->sendEventWithName("ping", true);
  ASSERT_TRUE(waitForReports(5));
  // Listeners are called in the order they were added, for each event in the order it was sent.
  EXPECT_EQ(reports(),
            (std::vector<Dictionary>{"listening", Dictionary::parse(R"(["a", {"n": 1}])"),
                                     Dictionary::parse(R"(["b", {"n": 1}])"),
                                     Dictionary::parse(R"(["a", true])"),
                                     Dictionary::parse(R"(["b", true])")}));

  // Removing the same subscription twice lowers the count only once.
  runAndWait("a.remove(); a.remove();", "one left");
  ASSERT_TRUE(waitFor([&] { return module->listenerCount() == 1; }));
  // With one listener left, observing has not stopped.
  EXPECT_EQ(record().stops, 0);
  module->sendEventWithName("ping", {{"n", 2}});
  runAndWait("", "after second");
  auto got = reports();
  // The second-to-last report, just before the marker, comes only from b.
  EXPECT_EQ(got[got.size() - 2], Dictionary::parse(R"(["b", {"n": 2}])"));

  runAndWait("b.remove();", "none left");
  ASSERT_TRUE(waitFor([&] { return record().stops == 1; }));
  EXPECT_EQ(record().starts, 1);
  module->sendEventWithName("ping", {{"n", 3}});
  // Sending with no listeners logs a warning and delivers nothing.
  EXPECT_TRUE(Console::shared().contains("Sending `ping` with no listeners registered."));
  module->sendEventWithName("bogus", nullptr);
  EXPECT_TRUE(Console::shared().contains("`bogus` is not a supported event type for RNTestModule"));
  runAndWait("", "end");
  // Only the two markers "none left" and "end" were added, so neither the event sent to no
  // listeners nor the unsupported one reached the script.
  EXPECT_EQ(reports().size(), got.size() + 2);
}

TEST_F(ReactNativeBridgeTest, ShutdownStopsObservingAndLaterRepliesAndEventsAreDropped) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "new NativeEventEmitter(m).addListener('pong', function () {});\n"
      "m.keep(function () { m.report('late'); });\n"
      "m.report('ready');\n");
  ASSERT_TRUE(waitForReports(1));
  auto module = testModule();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(record().mutex);
    return record().kept.has_value() && record().starts == 1;
  }));
  // Destroying the bridge stops observing at once, since stops is read straight after without
  // running the loop.
  bridge_.reset();
  EXPECT_EQ(record().stops, 1);
  std::optional<RCTResponseSenderBlock> kept;
  {
    std::lock_guard lock(record().mutex);
    kept = record().kept;
  }
  (*kept)(Dictionary::array());
  EXPECT_TRUE(kept->wasInvoked());
  module->sendEventWithName("pong", nullptr);
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"ready"}));
}

TEST_F(ReactNativeBridgeTest, ShutdownLetsTheScriptFinishWhatItHoldsNativeCallsIncluded) {
  start(
      "AppRegistry.registerComponent('Main', function () {\n"
      "  return function () { NativeModules.RNTestModule.report('started'); };\n"
      "});\n");
  // Lets the bundle finish registering 'Main' before the application is started.
  loop().runUntilIdle();
  bridge_->runApplication("Main", Dictionary::object());
  // No loop run follows, so the queued start, and the native report it makes, must be finished by
  // the bridge's destruction itself.
  bridge_.reset();
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"started"}));
}

TEST_F(ReactNativeBridgeTest, ScriptExceptionsAreReportedWithTheirLineAndTheRuntimeKeepsRunning) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "new NativeEventEmitter(m).addListener('ping', function () { throw new Error('in listener'); "
      "});\n"
      "m.count(1, function () { throw new TypeError('in reply'); });\n"
      "notDefined();\n");
  ASSERT_TRUE(waitForConsole("Script exception: ReferenceError"));
  // The line number counts from the start of the bundle file: notDefined() is the bundle's fourth
  // line.
  EXPECT_TRUE(Console::shared().contains("(bundle.js, line 4)"));
  EXPECT_TRUE(waitForConsole("Script exception: TypeError: in reply (bundle.js, line 3)"));
  // The uncaught error while loading marks the bundle as failed, even though the runtime goes on
  // serving callbacks and scripts.
  EXPECT_EQ(bridge_->state(), RCTBridge::State::Failed);

  auto module = testModule();
  ASSERT_TRUE(waitFor([&] { return module->listenerCount() == 1; }));
  module->sendEventWithName("ping", nullptr);
  EXPECT_TRUE(waitForConsole("Script exception: Error: in listener (bundle.js, line 2)"));
  runAndWait("", "still running");
  bridge_->runApplication("Anything", Dictionary::object());
  // A failed bundle refuses runApplication with a console line, even though evaluateScript still
  // works.
  EXPECT_TRUE(waitForConsole("Not starting Anything: the script bundle did not load"));
}

TEST_F(ReactNativeBridgeTest, ASyntaxErrorIsReportedAndNothingOfTheBundleRuns) {
  start("NativeModules.RNTestModule.report('ran');\nvar = ;\n");
  ASSERT_TRUE(waitForState(RCTBridge::State::Failed));
  EXPECT_TRUE(Console::shared().contains("Script exception: SyntaxError"));
  EXPECT_TRUE(Console::shared().contains("line 2"));
  runAndWait("", "alive");
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"alive"}));
}

TEST_F(ReactNativeBridgeTest, ConsoleAndAppRegistryReachTheNativeSide) {
  start(
      "console.log('hello', {a: 1}, 2, undefined, function named() {});\n"
      "console.warn('careful');\n"
      "console.error(new Error('bad'));\n"
      "console.info('for', 'information');\n"
      "console.debug('details', 1);\n"
      "AppRegistry.registerComponent('Main', function () {\n"
      "  return function (props) { NativeModules.RNTestModule.report(props); };\n"
      "});\n");
  ASSERT_TRUE(waitForState(RCTBridge::State::Running));
  bridge_->runApplication("Main", {{"k", "v"}});
  // An unregistered name is reported on the console instead of throwing on the native side.
  bridge_->runApplication("Missing", Dictionary::object());
  ASSERT_TRUE(waitForReports(1));
  EXPECT_EQ(reports()[0], Dictionary::parse(R"({"k": "v"})"));
  EXPECT_TRUE(waitForConsole("\"Missing\" has not been registered."));
  auto lines = Console::shared().captured();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // log adds no prefix; objects are shown as JSON, undefined as the word itself, and functions as
  // [Function name].
  EXPECT_TRUE(has("hello {\"a\":1} 2 undefined [Function named]"));
  EXPECT_TRUE(has("[warn] careful"));
  EXPECT_TRUE(has("[error] Error: bad"));
  EXPECT_TRUE(has("[info] for information"));
  EXPECT_TRUE(has("[debug] details 1"));
}

// Delays: a 30, b 10, c 10, d 0, e -5, f NaN, g and i none, h the text '20'. At time 0, d, e, f, g
// and i fire in call order, and with the ids report that makes six reports. At 11 ms, b and c
// fire. At 31 ms, h (at 20), b's timer (at 25 or 26) and a (at 30) fire, twelve reports in all.
TEST_F(ReactNativeBridgeTest, TimeoutsFollowTheVirtualClockInDelayOrderThenCallOrder) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "var ids = [];\n"
      "[['a', 30], ['b', 10], ['c', 10], ['d', 0], ['e', -5], ['f', NaN], ['g', undefined],\n"
      " ['h', '20']].forEach(function (c) {\n"
      "  ids.push(setTimeout(function () {\n"
      "    m.report(c[0]);\n"
      "    if (c[0] === 'b') setTimeout(function () { m.report('set by b'); }, 15);\n"
      "  }, c[1]));\n"
      "});\n"
      "ids.push(setTimeout(function () { m.report('i'); }));\n"
      "m.report(ids);\n");
  // Zero, negative, NaN and missing delays are due at once; the others wait for
  // the clock.
  ASSERT_TRUE(waitForReports(6));
  // The first report is the array of ids: nine timers, and each id distinct.
  auto ids = reports()[0];
  ASSERT_TRUE(ids.is_array());
  ASSERT_EQ(ids.size(), 9u);
  std::set<double> distinct;
  for (const auto& id : ids) {
    ASSERT_TRUE(id.is_number()) << ids.dump();
    distinct.insert(id.get<double>());
  }
  EXPECT_EQ(distinct.size(), 9u);
  // At 9 ms nothing is due yet, so the marker lands between the immediate timers and b.
  advance(0.009);
  runAndWait("", "before 10 ms");
  advance(0.002);
  ASSERT_TRUE(waitForReports(9));
  // The timer b set counts from when b ran (10 or 11 ms): due between h and a.
  advance(0.02);
  ASSERT_TRUE(waitForReports(12));
  auto got = reports();
  got.erase(got.begin());
  EXPECT_EQ(got, (std::vector<Dictionary>{"d", "e", "f", "g", "i", "before 10 ms", "b", "c", "h",
                                          "set by b", "a"}));
  // No timer remains after all have fired; b's nested timer was also released.
  EXPECT_EQ(loop().liveTimers(), 0u);
}

TEST_F(ReactNativeBridgeTest, ScriptDatesReadThePlatformClockLikeTheTimers) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "function sample() {\n"
      "  var d = new Date();\n"
      "  m.report([Date.now(), d.getTime(), d instanceof Date, typeof Date(),\n"
      "            new Date(0).toISOString(), Date.UTC(2000, 0, 1),\n"
      "            d.constructor === Date, Object.prototype.toString.call(d)]);\n"
      "}\n"
      // The timer is set before the first report, so the test's advance
      // cannot run ahead of it.
      "setTimeout(sample, 90000);\n"
      "sample();\n");
  ASSERT_TRUE(waitForReports(1));
  // The script's clock starts at the virtual epoch, counted in milliseconds as Date.now returns
  // it.
  const double start = testsupport::kVirtualEpoch * 1000;
  EXPECT_EQ(reports()[0],
            (Dictionary::array({start, start, true, "string", "1970-01-01T00:00:00.000Z",
                                946684800000.0, true, "[object Date]"})));
  // Advancing 90 seconds fires the 90000 ms timer, and both clock readings move by exactly that
  // much.
  advance(90);
  ASSERT_TRUE(waitForReports(2));
  EXPECT_EQ(reports()[1][0], start + 90000);
  EXPECT_EQ(reports()[1][1], start + 90000);
}

TEST_F(ReactNativeBridgeTest, ClearedTimersNeverFireAndUnknownOrSpentIdsAreIgnored) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "clearTimeout(setTimeout(function () { m.report('cleared at once'); }, 10));\n"
      "var late;\n"
      "setTimeout(function () { clearTimeout(late); m.report('clearer'); }, 20);\n"
      "late = setTimeout(function () { m.report('cleared after main fired it'); }, 20);\n"
      "var spent = setTimeout(function () { m.report('spent'); }, 5);\n"
      "var n = 0;\n"
      "var tick = setInterval(function () {\n"
      "  n++;\n"
      "  if (n === 3) clearInterval(tick);\n"
      "  m.report('tick ' + n);\n"
      "}, 1);\n"
      "[9999, undefined, null, 'abc', {}, -1, NaN].forEach(function (id) {\n"
      "  clearTimeout(id);\n"
      "  clearInterval(id);\n"
      "});\n"
      "m.report('set');\n");
  ASSERT_TRUE(waitForReports(1));
  // After 10 ms, the 1 ms interval has ticked three times and cleared itself on the third tick,
  // and 'spent' has fired at 5 ms; clearing the spent id afterwards is ignored.
  advance(0.01);
  runAndWait("clearTimeout(spent); clearTimeout(spent);", "after 10 ms");
  // At 20 ms both timers are due, and 'clearer' runs first because it was set first. It clears
  // `late` after the clock has already fired it, and that firing is then dropped.
  advance(0.05);
  runAndWait("", "end");
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"set", "tick 1", "tick 2", "tick 3", "spent",
                                                "after 10 ms", "clearer", "end"}));
  // Clearing unknown, malformed or spent ids never throws.
  EXPECT_FALSE(Console::shared().contains("Script exception"));
  EXPECT_EQ(loop().liveTimers(), 0u);
}

TEST_F(ReactNativeBridgeTest, IntervalsKeepFiringUntilClearedAndFailuresStopNoOtherTimer) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "var counts = {second: 0, quarter: 0, failing: 0};\n"
      "var second = setInterval(function (name) { counts[name]++; }, 1000, 'second');\n"
      "setInterval(function () { counts.quarter++; }, 250);\n"
      "setInterval(function () {\n"
      "  counts.failing++;\n"
      "  throw new Error('interval failed ' + counts.failing);\n"
      "}, 10000);\n"
      "setTimeout(function () { throw new TypeError('timeout failed'); }, 5000);\n"
      "setTimeout(function () { m.report('after the failure'); }, 5000);\n"
      "setTimeout(function () { m.report(Array.prototype.slice.call(arguments)); }, 1,\n"
      "           'x', {k: 1}, [2], null);\n"
      "['setTimeout', 'setInterval', 'queueMicrotask'].forEach(function (name) {\n"
      "  try {\n"
      "    globalThis[name](\"m.report('evaluated')\", 0);\n"
      "    m.report(name + ' accepted text');\n"
      "  } catch (e) {\n"
      "    m.report(String(e));\n"
      "  }\n"
      "});\n");
  ASSERT_TRUE(waitForReports(3));
  // Over 60 s: the 1000 ms interval fires 60 times, the 250 ms one 240 times, and the failing
  // 10000 ms one 6 times; a throw does not cancel its interval or any other timer.
  advance(60);
  runAndWait("m.report(counts); clearInterval(second);", "counted");
  // `second` was cleared, so it stays at 60 while the others double to 480 and 12.
  advance(60);
  runAndWait("m.report(counts);", "counted again");
  EXPECT_EQ(
      reports(),
      (std::vector<Dictionary>{
          "TypeError: setTimeout needs a function; code given as text is not run",
          "TypeError: setInterval needs a function; code given as text is not run",
          "TypeError: queueMicrotask needs a function",
          Dictionary::parse(R"(["x", {"k": 1}, [2], null])"), "after the failure",
          Dictionary::parse(R"({"second": 60, "quarter": 240, "failing": 6})"), "counted",
          Dictionary::parse(R"({"second": 60, "quarter": 480, "failing": 12})"), "counted again"}));
  EXPECT_TRUE(Console::shared().contains(
      "Script exception: TypeError: timeout failed (bundle.js, line 9)"));
  EXPECT_TRUE(Console::shared().contains(
      "Script exception: Error: interval failed 12 (bundle.js, line 7)"));
}

TEST_F(ReactNativeBridgeTest, MicrotasksRunAfterTheCurrentTaskAndBeforeTheNextTimer) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "setTimeout(function () {\n"
      "  m.report('timer 1');\n"
      "  queueMicrotask(function () { m.report('microtask of timer 1'); });\n"
      "}, 0);\n"
      "setTimeout(function () { m.report('timer 2'); }, 0);\n"
      "queueMicrotask(function () { m.report('microtask 1'); });\n"
      "Promise.resolve().then(function () { m.report('promise'); });\n"
      "queueMicrotask(function () { throw new Error('in microtask'); });\n"
      "queueMicrotask(function () { m.report('microtask 2'); });\n"
      "m.report('script');\n");
  ASSERT_TRUE(waitForReports(7));
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"script", "microtask 1", "promise", "microtask 2",
                                                "timer 1", "microtask of timer 1", "timer 2"}));
  EXPECT_TRUE(
      Console::shared().contains("Script exception: Error: in microtask (bundle.js, line 9)"));
}

TEST_F(ReactNativeBridgeTest, ShutdownDropsPendingTimersAndFiringsStillOnTheirWay) {
  start(
      "var m = NativeModules.RNTestModule;\n"
      "setTimeout(function () { m.report('late timeout'); }, 10000);\n"
      "setInterval(function () { m.report('late interval'); }, 1000);\n"
      "var n = 0;\n"
      "setInterval(function () { n++; }, 1);\n"
      "m.report('set');\n");
  ASSERT_TRUE(waitForReports(1));
  // The three intervals and timeouts set by the script are live on the loop.
  EXPECT_EQ(loop().liveTimers(), 3u);
  // Hundreds of firings are queued for the script thread as the runtime goes.
  advance(0.5);
  bridge_.reset();
  // Destroying the bridge removes all its timers from the loop at once.
  EXPECT_EQ(loop().liveTimers(), 0u);
  advance(60);
  EXPECT_EQ(reports(), (std::vector<Dictionary>{"set"}));
  EXPECT_FALSE(Console::shared().contains("Script exception"));
  // Firings that were already queued are dropped quietly, with neither script errors nor
  // missing-timer lines.
  EXPECT_FALSE(Console::shared().contains("is missing"));
}

TEST_F(ReactNativeBridgeTest, AMissingOrUnreadableBundleIsReportedAndNothingStarts) {
  struct Case {
    std::optional<std::string> url;
    std::string line;
  };
  std::vector<Case> cases = {
      {std::nullopt, "No script bundle: the app gave no bundle URL"},
      {rn::FileURL::fromPath(dir_ / "absent.js"), "Script bundle not loaded: cannot read"},
      {std::string("https://example.invalid/main.jsbundle"), "is not a file URL"},
  };
  for (const auto& c : cases) {
    // Capture is started again for each case, with one bridge per case.
    Console::shared().startCapture();
    startWithURL(c.url);
    // Each failure is expected to leave the bridge in the Failed state, whatever the cause.
    ASSERT_TRUE(waitForState(RCTBridge::State::Failed));
    EXPECT_TRUE(waitForConsole(c.line)) << c.line;
    bridge_->runApplication("Main", Dictionary::object());
    EXPECT_TRUE(waitForConsole("Not starting Main: the script bundle did not load"));
    // Resetting here means the next startWithURL never replaces a live bridge.
    bridge_.reset();
  }
}

TEST(ReactNativeFileURLTest, PathsRoundTripAndOtherURLsAreRefused) {
  std::filesystem::path path = "/tmp/a folder/100% ü/main.jsbundle";
  std::string url = rn::FileURL::fromPath(path);
  // Space becomes %20, the percent sign %25, and ü its UTF-8 bytes %C3%BC.
  EXPECT_EQ(url, "file:///tmp/a%20folder/100%25%20%C3%BC/main.jsbundle");
  EXPECT_EQ(rn::FileURL::toPath(url), path);
  // The host "localhost" counts as local and is dropped from the path.
  EXPECT_EQ(rn::FileURL::toPath("file://localhost/x/y"), std::filesystem::path("/x/y"));
  // Refused: other schemes, any other host, an empty path, a cut-off or non-hex escape, an encoded
  // NUL byte, and a plain path with no scheme.
  for (const char* bad : {"http://host/x", "file://host/x", "file://", "file:///a%2",
                          "file:///a%zz", "file:///a%00b", "/plain/path"}) {
    EXPECT_EQ(rn::FileURL::toPath(bad), std::nullopt) << bad;
  }
}

}  // namespace
