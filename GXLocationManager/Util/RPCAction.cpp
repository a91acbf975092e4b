/*
 * Turns one server command into calls on the installed RPCEngine, GXConfig, GXLog or LocationDAO.
 * The constructor splits the array into a name and an optional argument. `execute` wraps the
 * queue's completion so it runs at most once, then dispatches the name through a fixed table to a
 * handler. Handlers read the argument through typed accessors that log and refuse a wrong kind,
 * and each path ends in `complete` or in an engine or log callback holding the same wrapped
 * completion.
 */
#include "GXLocationManager/Util/RPCAction.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/Util/DictionaryReader.hpp"
#include "GXLocationManager/Util/RPCEngine.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {
namespace {

// Both the mutex and the host string are allocated once and never deleted, so no destructor runs
// on them at process exit.
platform::Mutex& hostMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

std::string& hostSlot() REQUIRES(hostMutex()) {
  static auto* host = new std::string();
  return *host;
}

// The class names the log lines have always used for argument types.
const char* className(const platform::Dictionary& value) {
  // Kinds not listed here, such as the number kinds, fall to "NSNumber".
  switch (value.type()) {
    case platform::Dictionary::value_t::string:
      return "NSString";
    case platform::Dictionary::value_t::object:
      return "NSDictionary";
    case platform::Dictionary::value_t::array:
      return "NSArray";
    case platform::Dictionary::value_t::null:
      return "NSNull";
    case platform::Dictionary::value_t::boolean:
      return "Boolean";
    default:
      return "NSNumber";
  }
}

// A geofence member that must be a number: missing or null gives 0; another
// kind gives none, which makes the geofence invalid.
std::optional<double> numberMember(const platform::Dictionary& object, const char* key) {
  const platform::Dictionary* value = DictionaryReader::member(object, key);
  if (value == nullptr || value->is_null()) {
    return 0.0;
  }
  // DictionaryReader::number decides which kinds count; its none rejects the whole geofence in
  // buildGeofence.
  return DictionaryReader::number(*value);
}

// A geofence flag: a boolean or a number; missing or null gives NO.
std::optional<bool> flagMember(const platform::Dictionary& object, const char* key) {
  const platform::Dictionary* value = DictionaryReader::member(object, key);
  if (value == nullptr || value->is_null()) {
    return false;
  }
  return DictionaryReader::flag(*value);
}

// A completion that runs once however often it is called: engine callbacks
// are trusted to answer once, but a second answer must not run the next
// command twice.
std::function<void()> once(std::function<void()> completion) {
  // The flag is shared by every copy of the returned function, so copies handed to separate
  // success and failure callbacks still allow only one run in total; an empty completion is never
  // called.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, completion = std::move(completion)] {
    if (!done->exchange(true) && completion) {
      completion();
    }
  };
}

std::shared_ptr<RPCEngine> engineOrLog(const std::string& description) {
  // The shared pointer is returned by value, so the engine stays alive for this call even if
  // another thread installs a different one meanwhile.
  auto engine = RPCEngine::installed();
  if (!engine) {
    GXLogError("RPC Error: no engine to run {}", description);
  }
  return engine;
}

}  // namespace

RPCAction::RPCAction(const platform::Dictionary& array) {
  // Elements past index 1 are ignored: ["stop"] leaves args_ empty, and ["removeGeofence","home"]
  // gives args_ the text "home".
  if (array.is_array() && !array.empty()) {
    command_ = array[0];
    if (array.size() > 1) {
      args_ = array[1];
    }
  }
}

void RPCAction::setTestServerHost(std::string host) {
  platform::MutexLock lock(hostMutex());
  hostSlot() = std::move(host);
}

std::string RPCAction::testServerHost() {
  platform::MutexLock lock(hostMutex());
  return hostSlot();
}

std::string RPCAction::description() const {
  // An absent argument prints as "(null)"; a command that is not text is rendered by
  // DictionaryReader::text.
  return fmt::format(
      "⚡-[RPCAction command:{} args:{}]",
      command_.is_string() ? command_.get<std::string>() : DictionaryReader::text(command_),
      args_ ? DictionaryReader::text(*args_) : std::string("(null)"));
}

void RPCAction::complete() {
  // callback_ is the `once` wrapper set by `execute`, so a call after an engine callback has
  // already answered does nothing.
  if (callback_) {
    callback_();
  }
}

std::shared_ptr<RPCEngine> RPCAction::engineOrComplete() {
  // Used by handlers whose engine call answers later; when it returns none, the command has
  // already completed and the caller just returns.
  auto engine = engineOrLog(description());
  if (!engine) {
    complete();
  }
  return engine;
}

std::function<void(const std::string& message)> RPCAction::completeLoggingFailure() const {
  // Captures a copy of callback_ that shares its once-flag, so a success and a failure together
  // still advance the queue only once.
  return [done = callback_](const std::string& message) {
    GXLogError("{}", message);
    done();
  };
}

void RPCAction::execute(Completion completion) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXLogTagged(Verbose, Dump, "{}", description());
  // Must be set before any handler runs, because handlers call `complete` and copy callback_ into
  // their callbacks.
  callback_ = once(std::move(completion));
  if (command_.is_null()) {
    GXLogError("Invalid command: null");
    complete();
    return;
  }
  using Handler = void (RPCAction::*)();
  // Built once on first use. "resetOdometer" shares the setOdometer handler, which sets 0 meters
  // when there is no argument.
  static const std::vector<std::pair<std::string, Handler>> kHandlers = {
      {"start", &RPCAction::start},
      {"startGeofences", &RPCAction::startGeofences},
      {"stop", &RPCAction::stop},
      {"startSchedule", &RPCAction::startSchedule},
      {"stopSchedule", &RPCAction::stopSchedule},
      {"changePace", &RPCAction::changePace},
      {"setConfig", &RPCAction::setConfig},
      {"addGeofence", &RPCAction::addGeofence},
      {"addGeofences", &RPCAction::addGeofences},
      {"removeGeofence", &RPCAction::removeGeofence},
      {"removeGeofences", &RPCAction::removeGeofences},
      {"uploadLog", &RPCAction::uploadLog},
      {"ban", &RPCAction::ban},
      {"setOdometer", &RPCAction::setOdometer},
      {"resetOdometer", &RPCAction::setOdometer},
  };
  // A command that is not text, or a name missing from the table, falls through to the warning and
  // completes without running anything.
  if (command_.is_string()) {
    const std::string& name = command_.get_ref<const std::string&>();
    for (const auto& [handlerName, handler] : kHandlers) {
      if (handlerName == name) {
        (this->*handler)();
        return;
      }
    }
  }
  GXLogWarn("Unknown action: {}", description());
  complete();
}

bool RPCAction::ensureArgs(ArgType type) const {
  // First decides whether the argument fits; only a mismatch goes on to build the error line.
  bool matches = false;
  if (args_) {
    switch (type) {
      case ArgType::String:
        matches = args_->is_string();
        break;
      case ArgType::Number:
        matches = args_->is_number();
        break;
      case ArgType::Flag:
        matches = DictionaryReader::isFlag(*args_);
        break;
      case ArgType::Object:
        matches = args_->is_object();
        break;
      case ArgType::Array:
        matches = args_->is_array();
        break;
    }
  }
  if (matches) {
    return true;
  }
  // Flag also reports "NSNumber", since a number is accepted as a flag.
  const char* expected = "NSArray";
  switch (type) {
    case ArgType::String:
      expected = "NSString";
      break;
    case ArgType::Number:
    case ArgType::Flag:
      expected = "NSNumber";
      break;
    case ArgType::Object:
      expected = "NSDictionary";
      break;
    case ArgType::Array:
      break;
  }
  if (!args_) {
    GXLogError("RPC Error: expected argument of type {} but received nil: {}", expected,
               description());
  } else {
    GXLogError("RPC Error: expected argument of type {} but received {}: {}", expected,
               className(*args_), description());
  }
  return false;
}

std::optional<std::string> RPCAction::stringArg() const {
  if (!ensureArgs(ArgType::String)) {
    return std::nullopt;
  }
  return args_->get<std::string>();
}

std::optional<double> RPCAction::numberArg() const {
  if (!ensureArgs(ArgType::Number)) {
    return std::nullopt;
  }
  // An integer argument converts to double here, so 3 reads as 3.0.
  return args_->get<double>();
}

std::optional<bool> RPCAction::flagArg() const {
  if (!ensureArgs(ArgType::Flag)) {
    return std::nullopt;
  }
  return DictionaryReader::flag(*args_);
}

const platform::Dictionary* RPCAction::objectArg() const {
  // Points into args_, so the pointer stays valid only while this action lives and args_ is not
  // reassigned.
  return ensureArgs(ArgType::Object) ? &*args_ : nullptr;
}

const platform::Dictionary* RPCAction::arrayArg() const {
  return ensureArgs(ArgType::Array) ? &*args_ : nullptr;
}

bool RPCAction::argIsAbsent() const {
  // Lets handlers with an optional argument tell a missing or null argument, which takes a
  // default, from one of the wrong kind, which refuses the command.
  return !args_ || args_->is_null();
}

void RPCAction::callEngine(void (RPCEngine::*operation)()) {
  // Completes whether or not an engine is installed, since these operations give no answer back.
  if (auto engine = engineOrLog(description())) {
    ((*engine).*operation)();
  }
  complete();
}

void RPCAction::start() {
  callEngine(&RPCEngine::start);
}

void RPCAction::startGeofences() {
  callEngine(&RPCEngine::startGeofences);
}

void RPCAction::stop() {
  callEngine(&RPCEngine::stop);
}

void RPCAction::startSchedule() {
  callEngine(&RPCEngine::startSchedule);
}

void RPCAction::stopSchedule() {
  callEngine(&RPCEngine::stopSchedule);
}

void RPCAction::changePace() {
  if (std::optional<bool> moving = flagArg()) {
    GXConfig& config = GXConfig::sharedInstance();
    // The engine is called only when tracking is enabled and the requested motion state differs;
    // for example, [changePace, true] while already moving just completes.
    if (config.enabled() && *moving != config.isMoving()) {
      if (auto engine = engineOrLog(description())) {
        engine->changePace(*moving);
      }
    }
  }
  complete();
}

void RPCAction::setConfig() {
  if (const platform::Dictionary* changes = objectArg()) {
    GXConfig& config = GXConfig::sharedInstance();
    // Snapshots before and after the update so the log can name the keys whose values changed.
    const platform::Dictionary before = config.toDictionary(true);
    config.updateWithDictionary(*changes);
    const platform::Dictionary after = config.toDictionary(true);
    // Names only: a server-driven change may carry tokens or headers.
    std::string changed;
    for (const auto& [key, value] : after.items()) {
      auto old = before.find(key);
      // A key that is new after the update, or whose value differs by sameContent, is listed; if
      // keys "a" and "b" change, the line reads "a, b".
      if (old == before.end() || !platform::sameContent(*old, value)) {
        changed += changed.empty() ? key : ", " + key;
      }
    }
    GXLogInfo("[RPC] setConfig changed: {}", changed.empty() ? std::string("(none)") : changed);
  }
  complete();
}

void RPCAction::setOdometer() {
  // A missing or null argument means 0 meters, which is how "resetOdometer" zeroes the odometer; a
  // non-number argument refuses the command.
  double meters = 0;
  if (!argIsAbsent()) {
    std::optional<double> value = numberArg();
    if (!value) {
      complete();
      return;
    }
    meters = *value;
  }
  auto engine = engineOrComplete();
  if (!engine) {
    return;
  }
  // Both request callbacks hold copies of the once-wrapped completion, so the queue moves on once,
  // whichever callback the engine answers with.
  Completion done = callback_;
  auto request = std::make_shared<GXCurrentPositionRequest>(
      [done](const std::shared_ptr<const GXLocation>&) {
        GXLogDebug("[RPC] setOdometer success");
        done();
      },
      [done](const platform::Error& error) {
        GXLogDebug("[RPC] setOdometer ERROR: {}", error.message);
        done();
      });
  engine->setOdometer(meters, std::move(request));
}

std::shared_ptr<GXGeofence> RPCAction::buildGeofence(const platform::Dictionary& dictionary) {
  if (!dictionary.is_object()) {
    return nullptr;
  }
  auto identifierIt = dictionary.find("identifier");
  // A missing identifier stays the empty string; one that is present but not text rejects the
  // geofence.
  std::string identifier;
  if (identifierIt != dictionary.end()) {
    if (!identifierIt->is_string()) {
      return nullptr;
    }
    identifier = identifierIt->get<std::string>();
  }
  std::optional<double> radius = 0.0;
  std::optional<double> latitude = 0.0;
  std::optional<double> longitude = 0.0;
  std::optional<platform::Dictionary> vertices;
  auto verticesIt = dictionary.find("vertices");
  // A non-null vertex list makes a polygon geofence; radius, latitude and longitude are not read
  // and stay 0.
  if (verticesIt != dictionary.end() && !verticesIt->is_null()) {
    if (!GXGeofence::verticesAreValid(*verticesIt)) {
      return nullptr;
    }
    vertices = *verticesIt;
  } else {
    // Explicit nulls in these three members are refused here, so numberMember below defaults only
    // missing members: {"latitude":45,"longitude":-73} yields radius 0.
    if (DictionaryReader::isNull(dictionary, "radius") ||
        DictionaryReader::isNull(dictionary, "latitude") ||
        DictionaryReader::isNull(dictionary, "longitude")) {
      return nullptr;
    }
    radius = numberMember(dictionary, "radius");
    latitude = numberMember(dictionary, "latitude");
    longitude = numberMember(dictionary, "longitude");
    // Circular geofences get an empty vertex array rather than no value.
    vertices = platform::Dictionary::array();
  }
  const std::optional<bool> notifyOnEntry = flagMember(dictionary, "notifyOnEntry");
  const std::optional<bool> notifyOnExit = flagMember(dictionary, "notifyOnExit");
  const std::optional<bool> notifyOnDwell = flagMember(dictionary, "notifyOnDwell");
  // The flags and loiteringDelay are optional in both shapes: missing or null gives false or 0.
  const std::optional<double> loiteringDelay = numberMember(dictionary, "loiteringDelay");
  if (!radius || !latitude || !longitude || !notifyOnEntry || !notifyOnExit || !notifyOnDwell ||
      !loiteringDelay) {
    return nullptr;
  }
  std::optional<platform::Dictionary> extras;
  // When present and not null, extras must be an object; anything else rejects the geofence.
  if (auto it = dictionary.find("extras"); it != dictionary.end() && !it->is_null()) {
    if (!it->is_object()) {
      return nullptr;
    }
    extras = *it;
  }
  return std::make_shared<GXGeofence>(identifier, *radius, *latitude, *longitude, *notifyOnEntry,
                                      *notifyOnExit, *notifyOnDwell, *loiteringDelay, extras,
                                      vertices);
}

void RPCAction::addGeofence() {
  const platform::Dictionary* data = objectArg();
  if (!data) {
    complete();
    return;
  }
  auto geofence = buildGeofence(*data);
  if (!geofence) {
    GXLogError("Invalid geofence data: {}", DictionaryReader::text(*data));
    complete();
    return;
  }
  if (auto engine = engineOrComplete()) {
    engine->addGeofence(std::move(geofence), callback_, completeLoggingFailure());
  }
}

void RPCAction::addGeofences() {
  const platform::Dictionary* list = arrayArg();
  if (!list) {
    complete();
    return;
  }
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  for (const auto& element : *list) {
    // An invalid element is logged and skipped, so [valid, 5] still adds one geofence.
    if (auto geofence = buildGeofence(element)) {
      geofences.push_back(std::move(geofence));
    } else {
      GXLogError("Invalid geofence data: {}", DictionaryReader::text(element));
    }
  }
  // When no element was valid, the engine is not called at all.
  if (geofences.empty()) {
    complete();
    return;
  }
  if (auto engine = engineOrComplete()) {
    engine->addGeofences(std::move(geofences), callback_, completeLoggingFailure());
  }
}

void RPCAction::removeGeofence() {
  std::optional<std::string> identifier = stringArg();
  if (!identifier) {
    complete();
    return;
  }
  if (auto engine = engineOrComplete()) {
    engine->removeGeofence(std::move(*identifier), callback_, completeLoggingFailure());
  }
}

void RPCAction::removeGeofences() {
  std::optional<std::vector<std::string>> identifiers = identifiersArg();
  if (!identifiers) {
    complete();
    return;
  }
  if (auto engine = engineOrComplete()) {
    engine->removeGeofences(std::move(*identifiers), callback_, completeLoggingFailure());
  }
}

std::optional<std::vector<std::string>> RPCAction::identifiersArg() const {
  std::vector<std::string> identifiers;
  if (argIsAbsent()) {
    // An absent argument gives the empty list, which the engine reads as removing every geofence.
    return identifiers;
  }
  const platform::Dictionary* list = arrayArg();
  if (!list) {
    return std::nullopt;
  }
  for (const auto& element : *list) {
    if (!element.is_string()) {
      // Skipping one would otherwise leave an empty list, which removes all.
      GXLogError("RPC Error: geofence identifier must be a string: {}", description());
      return std::nullopt;
    }
    identifiers.push_back(element.get<std::string>());
  }
  return identifiers;
}

void RPCAction::uploadLog() {
  std::optional<std::string> address = stringArg();
  if (!address) {
    GXLogError("[RPCException:uploadLog] Expected an argument of type NSString but received {}",
               args_ ? DictionaryReader::text(*args_) : std::string("(null)"));
    complete();
    return;
  }
  Completion done = callback_;
  GXLog::sharedInstance().uploadLog(
      std::move(*address), LogQuery(),
      [done] {
        GXLogDebug("uploadLog success");
        done();
      },
      [done](const std::string& error) {
        GXLogError("uploadLog failure: {}", error);
        done();
      });
}

void RPCAction::ban() {
  // A ban wipes the stored locations, so a malformed one is refused rather
  // than carried out.
  std::string message;
  // A missing or null argument bans with an empty message; an argument that is present but not
  // text refuses the ban.
  if (!argIsAbsent()) {
    std::optional<std::string> text = stringArg();
    if (!text) {
      complete();
      return;
    }
    message = std::move(*text);
  }
  GXConfig& config = GXConfig::sharedInstance();
  // Read before the config is cleared, because the console line and destroyWithUrl need the old
  // address.
  const std::string url = config.url();
  GXLog::sharedInstance().alert("ERROR: " + testServerHost(), message);
  GXLog::sharedInstance().playSound(kBanSound);
  platform::Console& console = platform::Console::shared();
  const std::string stars(72, '*');
  console.print(stars);
  console.print(message);
  console.print(
      fmt::format("Your devices are now banned from to posting to {}", HttpUrl::redactedText(url)));
  console.print(stars);
  // The token for the old address is destroyed before the address and headers are emptied and the
  // stored locations are cleared.
  CorvaneAuthorizationToken::destroyWithUrl(url);
  config.updateWithBlock([](GXConfigBuilder& builder) {
    builder.setUrl("");
    builder.setHeaders(platform::Dictionary::object());
  });
  LocationDAO::sharedInstance().clear();
  complete();
}

}  // namespace gx
