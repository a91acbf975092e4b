#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/Http/GXHttpService.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "GXLocationManager/Util/RPCEngine.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "tests/GXLocationManager/RecordsTestFixture.hpp"
#include "tests/support/LocalHttpServer.hpp"

namespace gx::testing {

// The engine operations as remote commands call them, recorded. Geofence
// operations answer on a later turn of main, failing when `failWith` is set;
// `setOdometer` answers only when the test calls `answerOdometer`.
class RecordingEngine : public RPCEngine {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void start() override { record("start"); }
  void startGeofences() override { record("startGeofences"); }
  void stop() override { record("stop"); }
  void startSchedule() override { record("startSchedule"); }
  void stopSchedule() override { record("stopSchedule"); }
  void changePace(bool moving) override { record(moving ? "changePace:1" : "changePace:0"); }
  void addGeofence(std::shared_ptr<GXGeofence> geofence, Success success,
                   Failure failure) override {
    record("addGeofence:" + geofence->identifier());
    answer(std::move(success), std::move(failure));
  }
  void addGeofences(std::vector<std::shared_ptr<GXGeofence>> geofences, Success success,
                    Failure failure) override {
    std::string ids;
    for (const auto& g : geofences) {
      ids += g->identifier() + ",";
    }
    record("addGeofences:" + ids);
    answer(std::move(success), std::move(failure));
  }
  void removeGeofence(const std::string& identifier, Success success, Failure failure) override {
    record("removeGeofence:" + identifier);
    answer(std::move(success), std::move(failure));
  }
  void removeGeofences(std::vector<std::string> identifiers, Success success,
                       Failure failure) override {
    record("removeGeofences:" + std::to_string(identifiers.size()));
    answer(std::move(success), std::move(failure));
  }
  void setOdometer(double meters, std::shared_ptr<GXCurrentPositionRequest> request) override {
    record("setOdometer:" + std::to_string(static_cast<int>(meters)));
    std::lock_guard lock(mutex_);
    odometerRequest_ = std::move(request);
  }
  bool answerOdometer() {
    std::shared_ptr<GXCurrentPositionRequest> request;
    {
      std::lock_guard lock(mutex_);
      request = std::move(odometerRequest_);
    }
    if (!request) {
      return false;
    }
    request->success()(nullptr);
    return true;
  }

  std::optional<std::string> failWith;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void answer(Success success, Failure failure) {
    std::optional<std::string> error = failWith;
    GXQueue::sharedInstance().runInMain([success, failure, error] {
      if (error) {
        failure(*error);
      } else {
        success();
      }
    });
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<GXCurrentPositionRequest> odometerRequest_;
};

// The sync service over real stores, a local server and the simulated
// network (Wi-Fi unless a test changes it), with a recording engine behind
// the remote commands.
class HttpServiceTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    world().setNetwork(platform::sim::NetworkType::WiFi);
    loop().runUntilIdle();
    BackgroundTaskManager::resetForTesting();
    GXHttpService::resetForTesting();
    RPC::resetForTesting();
    engine_ = std::make_shared<RecordingEngine>();
    RPCEngine::install(engine_);
    openDatabase();
    configure({{"url", server_.url("/locations")}});
  }

  void TearDown() override {
    server_.releaseAll();
    // A run's flag clears before its completion returns, and a run queued
    // behind it starts from there: the completions are waited for too, so no
    // reset below meets a run still ending on the client's thread.
    loop().runUntil([] {
      return !GXHttpService::sharedInstance().isBusy() && !RPC::sharedInstance().isBusy() &&
             platform::HttpClient::shared().pending() == 0;
    });
    GXQueue::sharedInstance().waitBackgroundIdle();
    loop().runUntilIdle();
    GXHttpService::resetForTesting();
    RPC::resetForTesting();
    RPCEngine::install(nullptr);
    BackgroundTaskManager::resetForTesting();
    RecordsTest::TearDown();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }
  GXHttpService& service() { return GXHttpService::sharedInstance(); }
  LocationDAO& dao() { return LocationDAO::sharedInstance(); }

  // Stores `n` locations {"n": i, ...extra}.
  void store(int n, const platform::Dictionary& extra = platform::Dictionary::object()) {
    for (int i = 0; i < n; ++i) {
      platform::Dictionary location = extra;
      location["n"] = i;
      ASSERT_TRUE(dao().persist(location, now(), -1));
    }
  }

  // The outcome of one explicit run.
  struct Outcome {
    bool done = false;
    std::optional<platform::Dictionary> locations;
    std::optional<platform::Error> error;
  };

  // Runs an explicit upload and pumps main until it answered.
  Outcome sync() {
    auto outcome = std::make_shared<Outcome>();
    service().flush(
        [outcome](const platform::Dictionary& locations) {
          outcome->locations = locations;
          outcome->done = true;
        },
        [outcome](const platform::Error& error) {
          outcome->error = error;
          outcome->done = true;
        });
    EXPECT_TRUE(loop().runUntil([&] { return outcome->done; }));
    return *outcome;
  }

  // Waits for the current run (and what its replies started) to end.
  void waitIdle() {
    EXPECT_TRUE(
        loop().runUntil([&] { return !service().isBusy() && !RPC::sharedInstance().isBusy(); }));
    GXQueue::sharedInstance().waitBackgroundIdle();
    loop().runUntilIdle();
  }

  // The n of each location in a body array.
  static std::vector<int> numbers(const platform::Dictionary& locations) {
    std::vector<int> out;
    for (const auto& l : locations) {
      out.push_back(l.value("n", -1));
    }
    return out;
  }

  // `value` without the "uuid" members the store adds to every location.
  static platform::Dictionary withoutUuids(platform::Dictionary value) {
    if (value.is_object()) {
      value.erase("uuid");
    }
    if (value.is_structured()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        *it = withoutUuids(*it);
      }
    }
    return value;
  }

  static platform::Dictionary json(const std::string& text) {
    return platform::Dictionary::parse(text, nullptr, false);
  }

  static testsupport::ScriptedReply reply(int status, std::string body = "") {
    testsupport::ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "application/json";
    return r;
  }

  testsupport::LocalHttpServer server_;
  std::shared_ptr<RecordingEngine> engine_;
};

}  // namespace gx::testing
