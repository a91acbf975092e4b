#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "GXLocationManager/Location/GXCurrentPositionRequest.hpp"

namespace gx {

// The engine operations the server's remote commands drive. The engine facade
// implements it and installs itself at its creation; until then commands that
// need the engine are logged and skipped. Commands call it on the main
// thread. Geofence callbacks may come back on any thread, exactly once each
// call.
class RPCEngine {
 public:
  using Success = std::function<void()>;
  using Failure = std::function<void(const std::string& message)>;

  virtual ~RPCEngine() = default;

  virtual void start() = 0;
  virtual void startGeofences() = 0;
  virtual void stop() = 0;
  virtual void startSchedule() = 0;
  virtual void stopSchedule() = 0;
  virtual void changePace(bool isMoving) = 0;
  virtual void addGeofence(std::shared_ptr<GXGeofence> geofence, Success success,
                           Failure failure) = 0;
  virtual void addGeofences(std::vector<std::shared_ptr<GXGeofence>> geofences, Success success,
                            Failure failure) = 0;
  virtual void removeGeofence(const std::string& identifier, Success success, Failure failure) = 0;
  // An empty list removes every geofence.
  virtual void removeGeofences(std::vector<std::string> identifiers, Success success,
                               Failure failure) = 0;
  // Sets the odometer to `meters` and answers `request` with the position.
  virtual void setOdometer(double meters, std::shared_ptr<GXCurrentPositionRequest> request) = 0;

  // The engine commands reach; none before the facade installed itself.
  // Safe from any thread.
  static std::shared_ptr<RPCEngine> installed();
  static void install(std::shared_ptr<RPCEngine> engine);
};

}  // namespace gx
