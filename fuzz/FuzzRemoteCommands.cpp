// The body of an upload reply as the sync service reads it: the remote
// commands it carries run against an engine that only answers. A command
// with arguments of the wrong kind is refused, never a crash.
#include <cstdint>
#include <memory>

#include "GXLocationManager/Location/GXCurrentPositionRequest.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "GXLocationManager/Util/RPCEngine.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

namespace {

// Every operation succeeds at once; a position request gets no location.
class AnsweringEngine : public gx::RPCEngine {
 public:
  void start() override {}
  void startGeofences() override {}
  void stop() override {}
  void startSchedule() override {}
  void stopSchedule() override {}
  void changePace(bool) override {}
  void addGeofence(std::shared_ptr<gx::GXGeofence>, Success success, Failure) override {
    success();
  }
  void addGeofences(std::vector<std::shared_ptr<gx::GXGeofence>>, Success success,
                    Failure) override {
    success();
  }
  void removeGeofence(const std::string&, Success success, Failure) override { success(); }
  void removeGeofences(std::vector<std::string>, Success success, Failure) override { success(); }
  void setOdometer(double, std::shared_ptr<gx::GXCurrentPositionRequest> request) override {
    request->success()(nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  environment.resetConfiguration();
  gx::RPC::resetForTesting();
  gx::RPCEngine::install(std::make_shared<AnsweringEngine>());
  bool tooDeep = false;
  const platform::Dictionary reply = platform::parseWithinNesting(
      fuzzsupport::FuzzEnvironment::text(data, size), nullptr, &tooDeep);
  if (!tooDeep && reply.is_object()) {
    gx::RPC& rpc = gx::RPC::sharedInstance();
    if (auto it = reply.find(rpc.jsonKey()); it != reply.end()) {
      rpc.run(*it);
      // A log upload answers from the HTTP client; it never leaves the
      // machine (see FuzzEnvironment), so it fails within moments.
      platform::MainLoop::shared().runUntil([&] { return !rpc.isBusy(); }, 30);
    }
  }
  environment.settle();
  return 0;
}
