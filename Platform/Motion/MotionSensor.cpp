#include "Platform/Motion/MotionSensor.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

MotionSensor::MotionSensor(MotionSensorKind kind) : client_(std::make_shared<sim::SensorClient>()) {
  client_->kind = kind;
  sim::SimWorld::sharedState().sensors().registerSensorClient(client_);
}

MotionSensor::~MotionSensor() {
  sim::SimWorld::sharedState().sensors().stopSensor(client_);
}

MotionSensorKind MotionSensor::kind() const {
  return client_->kind;
}

bool MotionSensor::isAvailable() const {
  return sim::SimWorld::sharedState().sensors().sensorAvailable(client_->kind);
}

bool MotionSensor::isAvailable(MotionSensorKind kind) {
  return sim::SimWorld::sharedState().sensors().sensorAvailable(kind);
}

bool MotionSensor::isDeviceMotionAvailable() {
  return sim::SimWorld::sharedState().sensors().deviceMotionAvailable();
}

void MotionSensor::setUpdateInterval(double seconds) {
  sim::SimWorld::sharedState().sensors().setSensorInterval(client_, seconds);
}

double MotionSensor::updateInterval() const {
  return sim::SimWorld::sharedState().sensors().sensorInterval(client_);
}

void MotionSensor::startUpdates(Queue queue, Handler handler) {
  sim::SimWorld::sharedState().sensors().stopSensor(client_);
  sim::SimWorld::sharedState().sensors().startSensor(client_, std::move(queue), std::move(handler));
}

void MotionSensor::stopUpdates() {
  sim::SimWorld::sharedState().sensors().stopSensor(client_);
}

bool MotionSensor::isActive() const {
  return sim::SimWorld::sharedState().sensors().sensorActive(client_);
}

}  // namespace platform
