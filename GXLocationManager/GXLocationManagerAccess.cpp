// The engine facade's thin access to geofences, the stored locations, the
// log and the device's motion hardware.
#include <string>
#include <utility>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Geofence/GXGeofenceManager.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace gx {

namespace {

// Runs `work` on the engine's background queue.
void inBackground(std::function<void()> work) {
  // Background work runs in the order it was queued, which the long-work hop below and the reads
  // that follow inserts rely on.
  GXQueue::sharedInstance().runInBackground(std::move(work));
}

// Runs `work`, a read whose length grows with a store, on the long-work
// queue, so that it never holds back the inserts on the background queue,
// which termination waits for. It starts once the background work queued
// before it has run, so it still sees what was stored before the call.
void inLongWork(std::function<void()> work) {
  GXQueue::sharedInstance().runInBackground([work = std::move(work)]() mutable {
    GXQueue::sharedInstance().runLongWork(std::move(work));
  });
}

// Answers on the main thread. The background queue posts rather than waits,
// so it never waits on main.
void onMainLater(std::function<void()> work) {
  GXQueue::sharedInstance().runInMain(std::move(work));
}

// Builds an array with one entry per row, in row order; a row without a "location" key gives an
// empty Dictionary, so three rows whose second lacks it yield [loc1, {}, loc3] and positions still
// match the rows.
platform::Dictionary locationsOf(const std::vector<LocationDAO::Row>& rows) {
  platform::Dictionary locations = platform::Dictionary::array();
  for (const auto& row : rows) {
    auto it = row.find("location");
    locations.push_back(it != row.end() ? *it : platform::Dictionary());
  }
  return locations;
}

}  // namespace

void GXLocationManager::addGeofence(std::shared_ptr<GXGeofence> geofence, Success success,
                                    Failure failure) {
  // If hopToMain takes the call, the lambda re-enters this method with the same arguments and this
  // invocation stops; past the check the thread must be main.
  if (hopToMain([&] { addGeofence(geofence, success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // A single geofence goes through the same create path as a batch, as a one-element list.
  geofenceManager_->create({std::move(geofence)}, success, failure);
}

void GXLocationManager::addGeofences(std::vector<std::shared_ptr<GXGeofence>> geofences,
                                     Success success, Failure failure) {
  if (hopToMain([&] { addGeofences(geofences, success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The Notice entry marks a batch add in the log; the single add writes none.
  GXLogTagged(Info, Notice, "");
  geofenceManager_->create(geofences, success, failure);
}

void GXLocationManager::removeGeofence(const std::string& identifier, Success success,
                                       Failure failure) {
  if (hopToMain([&] { removeGeofence(identifier, success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // The identifier is wrapped in a one-element list, so single and batch removal share destroy.
  geofenceManager_->destroy({identifier}, success, failure);
}

void GXLocationManager::removeGeofences(std::vector<std::string> identifiers, Success success,
                                        Failure failure) {
  if (hopToMain([&] { removeGeofences(identifiers, success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  geofenceManager_->destroy(identifiers, success, failure);
}

void GXLocationManager::removeGeofences() {
  if (hopToMain([&] { removeGeofences(); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Passes an empty identifier list with callbacks that ignore the outcome, so the caller learns
  // nothing of success or failure.
  geofenceManager_->destroy(
      {}, [] {}, [](const std::string&) {});
}

// The failure callback is never called; the read runs on the background queue and the result is
// answered on main.
void GXLocationManager::getGeofences(GeofencesSuccess success, MessageCallback /*failure*/) {
  inBackground([success = std::move(success)] {
    auto geofences = GeofenceDAO::sharedInstance().all();
    onMainLater([success, geofences = std::move(geofences)] {
      if (success) {
        success(geofences);
      }
    });
  });
}

void GXLocationManager::getGeofence(const std::string& identifier, GeofenceSuccess success,
                                    MessageCallback failure) {
  inBackground([identifier, success = std::move(success), failure = std::move(failure)] {
    auto geofence = GeofenceDAO::sharedInstance().find(identifier);
    onMainLater([success, failure, geofence = std::move(geofence)] {
      // A lookup that finds nothing reports failure with the text "404"; success is only called
      // with a found geofence.
      if (geofence) {
        if (success) {
          success(geofence);
        }
      } else if (failure) {
        failure("404");
      }
    });
  });
}

void GXLocationManager::geofenceExists(const std::string& identifier,
                                       std::function<void(bool)> callback) {
  // An empty callback is allowed; the lookup still runs, but nobody is told the result.
  inBackground([identifier, callback = std::move(callback)] {
    const bool exists = GeofenceDAO::sharedInstance().exists(identifier);
    onMainLater([callback, exists] {
      if (callback) {
        callback(exists);
      }
    });
  });
}

// Runs on the calling thread, not on a queue, and narrows the store's count to int32_t.
int32_t GXLocationManager::getCount() {
  return static_cast<int32_t>(LocationDAO::sharedInstance().getCount());
}

bool GXLocationManager::destroyLocations() {
  // Clears the store synchronously on the calling thread and returns the store's own result.
  return LocationDAO::sharedInstance().clear();
}

void GXLocationManager::destroyLocation(const std::string& uuid, Success success,
                                        MessageCallback failure) {
  inBackground([uuid, success = std::move(success), failure = std::move(failure)] {
    const bool destroyed = LocationDAO::sharedInstance().destroyByUuid(uuid);
    onMainLater([success, failure, destroyed] {
      if (destroyed) {
        if (success) {
          success();
        }
      } else if (failure) {
        // A uuid that could not be destroyed reports failure with an empty message.
        failure("");
      }
    });
  });
}

void GXLocationManager::insertLocation(const platform::Dictionary& dictionary,
                                       MessageCallback success, MessageCallback failure) {
  inBackground([dictionary, success = std::move(success), failure = std::move(failure)] {
    // The timestamp is set only when the dictionary is an object whose "timestamp" is a string
    // that DateFormatter::parse accepts.
    std::optional<double> timestamp;
    if (auto it = dictionary.find("timestamp");
        dictionary.is_object() && it != dictionary.end() && it->is_string()) {
      timestamp = DateFormatter::parse(it->get<std::string>());
    }
    if (!timestamp) {
      // A record without a readable time is still kept rather than lost;
      // it counts as taken now.
      GXLogWarn("insertLocation: missing or invalid \"timestamp\"; using the current time");
      timestamp = platform::Clock::shared().now();
    }
    // Persist gets the configured record limit, and a missing uuid means the row was not stored.
    std::optional<std::string> uuid = LocationDAO::sharedInstance().persist(
        dictionary, *timestamp, GXConfig::sharedInstance().maxRecordsToPersist());
    if (!uuid) {
      onMainLater([failure] {
        if (failure) {
          failure("Insert failure");
        }
      });
      return;
    }
    GXLogTagged(Info, Ok, "INSERT: {}", *uuid);
    onMainLater([success, uuid = *uuid] {
      // The auto-sync setting is read on main when the answer runs, not when the insert was made,
      // and the flush starts before success is called.
      if (GXConfig::sharedInstance().autoSync()) {
        GXHttpService::sharedInstance().flush();
      }
      if (success) {
        success(uuid);
      }
    });
  });
}

void GXLocationManager::sync(LocationsSuccess success, ErrorCallback failure) {
  // The sync service refuses a second run at once on the calling thread;
  // calling it from main keeps even that answer on main.
  if (hopToMain([&] { sync(success, failure); })) {
    return;
  }
  TRAILKEEP_CHECK_MAIN_THREAD();
  GXConfig& cfg = config();
  // With a valid URL the records go to the HTTP service, which gets both callbacks; without one,
  // the stored records are handed straight to success instead.
  if (cfg.hasValidUrl()) {
    GXHttpService& service = GXHttpService::sharedInstance();
    GXLogTagged(Info, Notice, "Manual HTTP sync: Network available? {:d} | HttpService busy? {:d}",
                service.hasNetworkConnection(), service.isBusy());
    service.flush(std::move(success), std::move(failure));
    return;
  }
  // The fallback path never calls failure, so only success can be answered.
  inLongWork([success = std::move(success)] {
    LocationDAO& dao = LocationDAO::sharedInstance();
    std::vector<LocationDAO::Row> rows = dao.allWithLocking(-1);
    platform::Dictionary locations = locationsOf(rows);
    // Destroys exactly the rows it read, so a record stored after the read is not removed without
    // having been handed over.
    dao.destroyAll(rows);
    onMainLater([success, locations = std::move(locations)] {
      if (success) {
        success(locations);
      }
    });
  });
}

void GXLocationManager::getLocations(LocationsSuccess success, ErrorCallback /*failure*/) {
  // Unlike sync, this read leaves the records in the store, and failure is never called.
  inLongWork([success = std::move(success)] {
    platform::Dictionary locations = locationsOf(LocationDAO::sharedInstance().all());
    onMainLater([success, locations = std::move(locations)] {
      if (success) {
        success(locations);
      }
    });
  });
}

void GXLocationManager::setLogLevel(int64_t level) {
  // The level is written into the config and applied to the live log, so it takes effect now and
  // holds in the stored settings.
  config().updateWithBlock([level](GXConfigBuilder& builder) { builder.setLogLevel(level); });
  GXLog::sharedInstance().setLogLevel(level);
}

void GXLocationManager::getLog(const LogQuery& query, MessageCallback success,
                               MessageCallback failure) {
  // The termination count is taken on the calling thread before the queue hop, so getWholeLog can
  // tell the read apart from terminations that happen while it waits.
  const uint64_t askedAt = GXLog::sharedInstance().terminations();
  inLongWork([query, askedAt, success = std::move(success), failure = std::move(failure)] {
    std::optional<std::string> text = GXLog::sharedInstance().getWholeLog(query, askedAt);
    onMainLater([success, failure, text = std::move(text)] {
      if (text) {
        if (success) {
          success(*text);
        }
      } else if (failure) {
        // A read that yields no text is reported with GXLog::kReadCut rather than an empty string.
        failure(GXLog::kReadCut);
      }
    });
  });
}

bool GXLocationManager::destroyLog() {
  return GXLog::sharedInstance().destroy();
}

void GXLocationManager::emailLog(const std::string& email, const LogQuery& query, Success success,
                                 MessageCallback failure) {
  // The current view controller is passed so the log service can present the mail composer from
  // it.
  GXLog::sharedInstance().emailLog(email, query, viewController(), std::move(success),
                                   std::move(failure));
}

void GXLocationManager::uploadLog(const std::string& url, const LogQuery& query, Success success,
                                  MessageCallback failure) {
  GXLog::sharedInstance().uploadLog(url, query, std::move(success), std::move(failure));
}

// An unknown level string matches no branch, and the message is dropped without any log entry or
// error.
void GXLocationManager::log(const std::string& level, const std::string& message) {
  // The message is outside text: always an argument, never the format.
  if (level == "info") {
    GXLogInfo("{}", message);
  } else if (level == "debug") {
    GXLogDebug("{}", message);
  } else if (level == "notice") {
    GXLogTagged(Info, Notice, "{}", message);
  } else if (level == "error") {
    GXLogError("{}", message);
  } else if (level == "warn") {
    GXLogWarn("{}", message);
  } else if (level == "header") {
    GXLogTagged(Verbose, Header, "{}", message);
  } else if (level == "on") {
    GXLogTagged(Info, On, "{}", message);
  } else if (level == "off") {
    GXLogTagged(Info, Off, "{}", message);
  } else if (level == "ok") {
    GXLogTagged(Info, Ok, "{}", message);
  }
}

bool GXLocationManager::isAccelerometerAvailable() {
  return GXMotionDetector::sharedInstance().isAccelerometerAvailable();
}

bool GXLocationManager::isGyroAvailable() {
  return GXMotionDetector::sharedInstance().isGyroAvailable();
}

bool GXLocationManager::isMagnetometerAvailable() {
  return GXMotionDetector::sharedInstance().isMagnetometerAvailable();
}

bool GXLocationManager::isDeviceMotionAvailable() {
  return GXMotionDetector::sharedInstance().isDeviceMotionAvailable();
}

bool GXLocationManager::isMotionHardwareAvailable() {
  // Unlike the other checks, this asks the detector class rather than its shared instance.
  return GXMotionDetector::motionHardwareAvailable();
}

void GXLocationManager::playSound(uint32_t soundId) {
  // Playback is delegated to the log service, which takes the numeric sound id as given.
  GXLog::sharedInstance().playSound(soundId);
}

}  // namespace gx
