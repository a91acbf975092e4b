// The script methods of RNTrailkeep beyond set-up and events.

#include <limits>
#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "GXLocationManager/Util/DictionaryReader.hpp"
#include "GXLocationManager/Util/GXDeviceInfo.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "RNTrailkeep/OptionReader.hpp"
#include "RNTrailkeep/RNTrailkeep.hpp"
#include "RNTrailkeep/ReplyOnce.hpp"

namespace gx {
namespace {

using platform::Dictionary;

// The framework name the device record and the test server are told.
constexpr const char* kFramework = "react-native";
// The failure answer of `requestSettings` and `showSettings`.
constexpr const char* kNoImplementation = "No iOS Implementation";

Dictionary none() {
  return Dictionary::array();
}

// Echoes the refused value back to the script: addGeofence({identifier: 1}) fails with ["Invalid
// geofence data: " followed by that dictionary's text].
Dictionary invalidGeofence(const Dictionary& data) {
  return oneArgument("Invalid geofence data: " + DictionaryReader::text(data));
}

// A log query's bounds must be numbers: the query would otherwise drop a
// wrong-kind bound silently and read the whole log. None when it fits.
std::optional<std::string> logQueryProblem(const Dictionary& query) {
  OptionReader reader(query);
  // The values are discarded; the reader only checks kinds. For example, {"limit": "10"} fails
  // with Invalid option "limit": expected a number, got its text, while absent bounds pass.
  for (const char* key : {"start", "end", "limit", "order"}) {
    reader.number(key, [](double) {});
  }
  return reader.problem();
}

// The reply of a position request: the fix's record, or the error's code.
std::shared_ptr<GXCurrentPositionRequest> positionRequest(const ReplyOnce& reply) {
  // A success answers [location record] and a failure answers [error code]. The request is handed
  // back so callers can set options on it before the engine takes it.
  return std::make_shared<GXCurrentPositionRequest>(
      [reply](const std::shared_ptr<const GXLocation>& location) {
        reply.succeed(oneArgument(location->toDictionary()));
      },
      [reply](const platform::Error& error) { reply.fail(oneArgument(error.code)); });
}

}  // namespace

void RNTrailkeep::exportMethods() {
  // In the order the script is given them.
  exportMethod("registerPlugin", &RNTrailkeep::registerPlugin);
  exportMethod("reset", &RNTrailkeep::reset);
  exportMethod("ready", &RNTrailkeep::ready);
  exportMethod("configure", &RNTrailkeep::configure);
  exportMethod("removeAllListeners", &RNTrailkeep::removeAllListeners);
  exportMethod("setConfig", &RNTrailkeep::setConfig);
  exportMethod("getState", &RNTrailkeep::getState);
  exportMethod("start", &RNTrailkeep::start);
  exportMethod("stop", &RNTrailkeep::stop);
  exportMethod("startSchedule", &RNTrailkeep::startSchedule);
  exportMethod("stopSchedule", &RNTrailkeep::stopSchedule);
  exportMethod("startGeofences", &RNTrailkeep::startGeofences);
  exportMethod("changePace", &RNTrailkeep::changePace);
  exportMethod("beginBackgroundTask", &RNTrailkeep::beginBackgroundTask);
  exportMethod("finish", &RNTrailkeep::finish);
  exportMethod("getCurrentPosition", &RNTrailkeep::getCurrentPosition);
  exportMethod("watchPosition", &RNTrailkeep::watchPosition);
  exportMethod("stopWatchPosition", &RNTrailkeep::stopWatchPosition);
  exportMethod("getLocations", &RNTrailkeep::getLocations);
  exportMethod("sync", &RNTrailkeep::sync);
  exportMethod("getGeofences", &RNTrailkeep::getGeofences);
  exportMethod("getGeofence", &RNTrailkeep::getGeofence);
  exportMethod("geofenceExists", &RNTrailkeep::geofenceExists);
  exportMethod("addGeofence", &RNTrailkeep::addGeofence);
  exportMethod("addGeofences", &RNTrailkeep::addGeofences);
  exportMethod("removeGeofence", &RNTrailkeep::removeGeofence);
  exportMethod("removeGeofences", &RNTrailkeep::removeGeofences);
  exportMethod("getOdometer", &RNTrailkeep::getOdometer);
  exportMethod("setOdometer", &RNTrailkeep::setOdometer);
  exportMethod("destroyLocations", &RNTrailkeep::destroyLocations);
  exportMethod("destroyLocation", &RNTrailkeep::destroyLocation);
  exportMethod("getCount", &RNTrailkeep::getCount);
  exportMethod("insertLocation", &RNTrailkeep::insertLocation);
  exportMethod("getLog", &RNTrailkeep::getLog);
  exportMethod("destroyLog", &RNTrailkeep::destroyLog);
  exportMethod("emailLog", &RNTrailkeep::emailLog);
  exportMethod("uploadLog", &RNTrailkeep::uploadLog);
  exportMethod("log", &RNTrailkeep::log);
  exportMethod("getSensors", &RNTrailkeep::getSensors);
  exportMethod("getDeviceInfo", &RNTrailkeep::getDeviceInfo);
  exportMethod("isPowerSaveMode", &RNTrailkeep::isPowerSaveMode);
  exportMethod("isIgnoringBatteryOptimizations", &RNTrailkeep::isIgnoringBatteryOptimizations);
  exportMethod("requestSettings", &RNTrailkeep::requestSettings);
  exportMethod("showSettings", &RNTrailkeep::showSettings);
  exportMethod("getProviderState", &RNTrailkeep::getProviderState);
  exportMethod("requestPermission", &RNTrailkeep::requestPermission);
  exportMethod("requestTemporaryFullAccuracy", &RNTrailkeep::requestTemporaryFullAccuracy);
  exportMethod("getCorvaneToken", &RNTrailkeep::getCorvaneToken);
  exportMethod("destroyCorvaneToken", &RNTrailkeep::destroyCorvaneToken);
  exportMethod("playSound", &RNTrailkeep::playSound);
}

void RNTrailkeep::getState(Reply success, Reply) {
  // Runs on the method queue, reading the engine's state directly.
  success(oneArgument(engine().getState()));
}

void RNTrailkeep::start(Reply success, Reply) {
  auto manager = locationManager();
  // The state is read on main right after `start`, so the reply reflects the start.
  GXQueue::sharedInstance().runInMain([manager, success] {
    manager->start();
    success(oneArgument(manager->getState()));
  });
}

void RNTrailkeep::stop(Reply success, Reply) {
  // `stop` runs on the method queue, and the state is read after it returns.
  engine().stop();
  success(oneArgument(engine().getState()));
}

void RNTrailkeep::startSchedule(Reply success, Reply) {
  auto manager = locationManager();
  GXQueue::sharedInstance().runInMain([manager, success] {
    manager->startSchedule();
    success(oneArgument(manager->getState()));
  });
}

void RNTrailkeep::stopSchedule(Reply success, Reply) {
  auto manager = locationManager();
  GXQueue::sharedInstance().runInMain([manager, success] {
    manager->stopSchedule();
    success(oneArgument(manager->getState()));
  });
}

void RNTrailkeep::startGeofences(Reply success, Reply) {
  auto manager = locationManager();
  GXQueue::sharedInstance().runInMain([manager, success] {
    manager->startGeofences();
    // Unlike the neighbouring methods, this answers with the configuration rather than the state.
    success(oneArgument(GXConfig::sharedInstance().toDictionary()));
  });
}

void RNTrailkeep::changePace(bool moving, Reply success, Reply) {
  engine().changePace(moving);
  success(none());
}

void RNTrailkeep::beginBackgroundTask(Reply success, Reply) {
  success(oneArgument(engine().createBackgroundTask()));
}

void RNTrailkeep::finish(int64_t taskId, Reply success, Reply) {
  // Only non-negative values reach the cast, so a negative identifier never wraps. The reply
  // echoes `taskId` either way: finish(-1) logs a warning and answers [-1].
  if (taskId >= 0) {
    engine().stopBackgroundTask(static_cast<BackgroundTaskManager::TaskId>(taskId));
  } else {
    GXLogWarn("#finish ignored an invalid task identifier: {}", taskId);
  }
  success(oneArgument(taskId));
}

void RNTrailkeep::getCurrentPosition(const Dictionary& options, Reply success, Reply failure) {
  // Option errors and the engine's answer both go through `reply`, so only one of the two
  // callbacks is answered.
  ReplyOnce reply(std::move(success), std::move(failure));
  auto request = positionRequest(reply);
  OptionReader reader(options);
  // Valid entries are applied to the request as they are read. If a later entry is refused, the
  // request is dropped anyway and never reaches the engine.
  reader.number("timeout", [&](double v) { request->setTimeout(v); });
  reader.number("maximumAge", [&](double v) { request->setMaximumAge(v); });
  reader.flag("persist", [&](bool v) { request->setPersist(v); });
  reader.int32("samples", [&](int32_t v) { request->setSamples(v); });
  reader.number("desiredAccuracy", [&](double v) { request->setDesiredAccuracy(v); });
  reader.extras("extras", [&](const Dictionary& v) { request->setExtras(v); });
  if (reader.problem()) {
    // For example, {"timeout": "30"} fails with the reader's message naming "timeout", and no fix
    // is requested.
    reply.fail(oneArgument(*reader.problem()));
    return;
  }
  engine().getCurrentPosition(request);
}

void RNTrailkeep::watchPosition(const Dictionary& options, Reply success, Reply) {
  // The request holds the module: its fixes reach the script for as long
  // as the watch runs, even if the runtime lets go of the module first.
  auto self = shared_from_this();
  auto request = std::make_shared<GXWatchPositionRequest>(
      [self](const std::shared_ptr<const GXLocation>& location) {
        self->sendEvent("watchposition", location->toDictionary());
      },
      [](const platform::Error&) {});
  OptionReader reader(options);
  reader.number("interval", [&](double v) { request->setInterval(v); });
  reader.number("desiredAccuracy", [&](double v) { request->setDesiredAccuracy(v); });
  reader.flag("persist", [&](bool v) { request->setPersist(v); });
  reader.extras("extras", [&](const Dictionary& v) { request->setExtras(v); });
  reader.number("timeout", [&](double v) { request->setTimeout(v); });
  if (reader.problem()) {
    // No failure reply here: the watch runs without the refused entry.
    GXLogWarn("#watchPosition: {}", *reader.problem());
  }
  engine().watchPosition(request);
  // Success is answered once the request is handed to the engine, before any fix has arrived.
  success(none());
}

void RNTrailkeep::stopWatchPosition(Reply success, Reply) {
  engine().stopWatchPosition();
  success(none());
}

void RNTrailkeep::getLocations(Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  // `getLocations` fails with the error's message, whereas `sync` below fails with the error's
  // code.
  engine().getLocations(
      [reply](const Dictionary& locations) { reply.succeed(oneArgument(locations)); },
      [reply](const platform::Error& error) { reply.fail(oneArgument(error.message)); });
}

void RNTrailkeep::sync(Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().sync([reply](const Dictionary& locations) { reply.succeed(oneArgument(locations)); },
                [reply](const platform::Error& error) { reply.fail(oneArgument(error.code)); });
}

void RNTrailkeep::getGeofences(Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().getGeofences(
      [reply](const std::vector<std::shared_ptr<GXGeofence>>& geofences) {
        // Each geofence becomes its dictionary, in the order the engine gives them; no geofences
        // answers with an empty list.
        Dictionary list = Dictionary::array();
        for (const auto& geofence : geofences) {
          list.push_back(geofence->toDictionary());
        }
        reply.succeed(oneArgument(std::move(list)));
      },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::getGeofence(const std::string& identifier, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().getGeofence(
      identifier,
      [reply](const std::shared_ptr<GXGeofence>& geofence) {
        reply.succeed(oneArgument(geofence->toDictionary()));
      },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::geofenceExists(const std::string& identifier, Reply callback) {
  // There is no failure callback: whatever boolean the engine gives is answered as the one reply.
  engine().geofenceExists(identifier, [callback](bool exists) { callback(oneArgument(exists)); });
}

void RNTrailkeep::addGeofence(const Dictionary& params, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  auto geofence = buildGeofence(params);
  // With any invalid member, the engine is not called.
  if (!geofence) {
    reply.fail(invalidGeofence(params));
    return;
  }
  engine().addGeofence(
      std::move(geofence), [reply] { reply.succeed(none()); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::addGeofences(const Dictionary& data, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  // A non-array is echoed in the failure just like an invalid geofence.
  if (!data.is_array()) {
    reply.fail(invalidGeofence(data));
    return;
  }
  std::vector<std::shared_ptr<GXGeofence>> geofences;
  // The whole batch succeeds or fails together. The first invalid element fails the call and none
  // are added: [valid, {identifier: 2}] fails naming the second element. An empty array reaches
  // the engine with no geofences.
  for (const auto& element : data) {
    auto geofence = buildGeofence(element);
    if (!geofence) {
      reply.fail(invalidGeofence(element));
      return;
    }
    geofences.push_back(std::move(geofence));
  }
  engine().addGeofences(
      std::move(geofences), [reply] { reply.succeed(none()); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::removeGeofence(const std::string& identifier, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().removeGeofence(
      identifier, [reply] { reply.succeed(none()); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::removeGeofences(Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().removeGeofences(
      {}, [reply] { reply.succeed(none()); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::getOdometer(Reply success, Reply) {
  success(oneArgument(engine().getOdometer()));
}

void RNTrailkeep::setOdometer(double value, Reply success, Reply failure) {
  // The temporary `ReplyOnce` lives on in copies captured by the request's two callbacks after
  // this call returns.
  engine().setOdometer(value, positionRequest(ReplyOnce(std::move(success), std::move(failure))));
}

void RNTrailkeep::destroyLocations(Reply success, Reply failure) {
  // The result is synchronous, so exactly one branch answers. A failure carries no message, only
  // [].
  if (engine().destroyLocations()) {
    success(none());
  } else {
    failure(none());
  }
}

void RNTrailkeep::destroyLocation(const std::string& uuid, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().destroyLocation(
      uuid, [reply] { reply.succeed(none()); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::getCount(Reply success, Reply failure) {
  int32_t count = engine().getCount();
  // A negative count is the store's way of saying it could not count; -1 answers the failure
  // callback with [].
  if (count >= 0) {
    success(oneArgument(count));
  } else {
    failure(none());
  }
}

void RNTrailkeep::insertLocation(const Dictionary& params, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  // Only dictionaries reach the engine; anything else fails with the text of what was given.
  if (!params.is_object()) {
    reply.fail(oneArgument("Invalid location: expected a dictionary, got " +
                           DictionaryReader::text(params)));
    return;
  }
  engine().insertLocation(
      params, [reply](const std::string& uuid) { reply.succeed(oneArgument(uuid)); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::getLog(const Dictionary& params, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  // `getLog`, `emailLog` and `uploadLog` all check their query this way before LogQuery reads the
  // same dictionary.
  if (auto problem = logQueryProblem(params)) {
    reply.fail(oneArgument(*problem));
    return;
  }
  engine().getLog(
      LogQuery(params), [reply](const std::string& log) { reply.succeed(oneArgument(log)); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::destroyLog(Reply success, Reply failure) {
  if (engine().destroyLog()) {
    success(oneArgument(true));
  } else {
    failure(oneArgument(false));
  }
}

void RNTrailkeep::emailLog(const std::string& email, const Dictionary& query, Reply success,
                           Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  if (auto problem = logQueryProblem(query)) {
    reply.fail(oneArgument(*problem));
    return;
  }
  engine().emailLog(
      email, LogQuery(query), [reply] { reply.succeed(oneArgument(true)); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::uploadLog(const std::string& url, const Dictionary& query, Reply success,
                            Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  if (auto problem = logQueryProblem(query)) {
    reply.fail(oneArgument(*problem));
    return;
  }
  engine().uploadLog(
      url, LogQuery(query), [reply] { reply.succeed(oneArgument(true)); },
      [reply](const std::string& message) { reply.fail(oneArgument(message)); });
}

void RNTrailkeep::log(const std::string& level, const std::string& message) {
  engine().log(level, message);
}

void RNTrailkeep::getSensors(Reply success, Reply) {
  GXLocationManager& e = engine();
  // "platform" is fixed at "ios"; the four hardware flags come from the engine.
  success(oneArgument(Dictionary{{"platform", "ios"},
                                 {"accelerometer", e.isAccelerometerAvailable()},
                                 {"gyroscope", e.isGyroAvailable()},
                                 {"magnetometer", e.isMagnetometerAvailable()},
                                 {"motion_hardware", e.isMotionHardwareAvailable()}}));
}

void RNTrailkeep::getDeviceInfo(Reply success, Reply) {
  // `kFramework` names the framework in the device record.
  success(oneArgument(GXDeviceInfo::sharedInstance().toDictionary(kFramework)));
}

void RNTrailkeep::isPowerSaveMode(Reply success, Reply) {
  success(oneArgument(engine().isPowerSaveMode()));
}

void RNTrailkeep::isIgnoringBatteryOptimizations(Reply success, Reply) {
  // Always [false]; nothing is queried.
  success(oneArgument(false));
}

void RNTrailkeep::requestSettings(const Dictionary&, Reply, Reply failure) {
  failure(oneArgument(kNoImplementation));
}

void RNTrailkeep::showSettings(const Dictionary&, Reply, Reply failure) {
  failure(oneArgument(kNoImplementation));
}

void RNTrailkeep::getProviderState(Reply success, Reply) {
  success(oneArgument(engine().getProviderState()->toDictionary()));
}

void RNTrailkeep::requestPermission(Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  // Both outcomes carry the status code; which callback fires is the engine's choice.
  engine().requestPermission([reply](int32_t status) { reply.succeed(oneArgument(status)); },
                             [reply](int32_t status) { reply.fail(oneArgument(status)); });
}

void RNTrailkeep::requestTemporaryFullAccuracy(const std::string& purpose, Reply success,
                                               Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  engine().requestTemporaryFullAccuracy(
      purpose, [reply](int64_t accuracy) { reply.succeed(oneArgument(accuracy)); },
      [reply](const platform::Error& error) {
        // Without a debug description the error's own message still says why.
        const auto it = error.userInfo.find("NSDebugDescription");
        // Only a string "NSDebugDescription" is sent. A missing one, one of another kind, or a
        // userInfo that is no dictionary falls back to `error.message`.
        if (error.userInfo.is_object() && it != error.userInfo.end() && it->is_string()) {
          reply.fail(oneArgument(*it));
        } else {
          reply.fail(oneArgument(error.message));
        }
      });
}

void RNTrailkeep::getCorvaneToken(const std::string& orgname, const std::string& username,
                                  const std::string& url, Reply success, Reply failure) {
  ReplyOnce reply(std::move(success), std::move(failure));
  CorvaneAuthorizationToken::findOrCreate(
      orgname, username, url, kFramework,
      [reply](const CorvaneAuthorizationToken& token) {
        reply.succeed(oneArgument(token.toDictionary()));
      },
      [reply](const platform::Error& error) {
        // The failure is a dictionary with the error code as "status", not a bare message.
        reply.fail(oneArgument(Dictionary{{"status", error.code}, {"message", error.message}}));
      });
}

void RNTrailkeep::destroyCorvaneToken(const std::string& url, Reply success, Reply) {
  // The reply is [true] whatever `destroyWithUrl` did.
  CorvaneAuthorizationToken::destroyWithUrl(url);
  success(oneArgument(true));
}

void RNTrailkeep::playSound(int64_t soundId) {
  // The range is checked before the narrowing cast: -1 and 4294967296 are logged and ignored,
  // while 4294967295 still reaches the engine.
  if (soundId < 0 || soundId > std::numeric_limits<uint32_t>::max()) {
    GXLogWarn("#playSound ignored an invalid sound identifier: {}", soundId);
    return;
  }
  engine().playSound(static_cast<uint32_t>(soundId));
}

}  // namespace gx
