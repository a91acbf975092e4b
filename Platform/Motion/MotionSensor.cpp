/*
 * Binds one motion sensor object to a sensor client record in the simulated world, and forwards
 * every setting, start, stop and status query to the world's sensor service with that record. The
 * kind is written onto the record at construction and never changes afterwards. The destructor
 * stops the samples.
 */
#include "Platform/Motion/MotionSensor.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

// The kind is set before the record is registered, so the registration already carries it.
MotionSensor::MotionSensor(MotionSensorKind kind) : client_(std::make_shared<sim::SensorClient>()) {
  client_->kind = kind;
  world().sensors().registerSensorClient(client_);
}

MotionSensor::~MotionSensor() {
  world().sensors().stopSensor(client_);
}

MotionSensorKind MotionSensor::kind() const {
  return client_->kind;
}

bool MotionSensor::isAvailable() const {
  return world().sensors().sensorAvailable(client_->kind);
}

// The static form asks about a kind without creating or registering any client.
bool MotionSensor::isAvailable(MotionSensorKind kind) {
  return world().sensors().sensorAvailable(kind);
}

bool MotionSensor::isDeviceMotionAvailable() {
  return world().sensors().deviceMotionAvailable();
}

void MotionSensor::setUpdateInterval(double seconds) {
  world().sensors().setSensorInterval(client_, seconds);
}

double MotionSensor::updateInterval() const {
  return world().sensors().sensorInterval(client_);
}

void MotionSensor::startUpdates(Queue queue, Handler handler) {
  // Stopping first is what turns a call made while samples run into a restart with the new handler
  // and interval, as the header promises.
  world().sensors().stopSensor(client_);
  world().sensors().startSensor(client_, std::move(queue), std::move(handler));
}

void MotionSensor::stopUpdates() {
  world().sensors().stopSensor(client_);
}

bool MotionSensor::isActive() const {
  return world().sensors().sensorActive(client_);
}

}  // namespace platform
