#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/HttpRequest.hpp"
#include "GXLocationManager/Http/HttpResponse.hpp"
#include "GXLocationManager/Util/AtomicBoolean.hpp"
#include "GXLocationManager/Util/BackgroundTaskManager.hpp"
#include "GXLocationManager/Util/GXAuthorizationEvent.hpp"
#include "GXLocationManager/Util/GXCallback.hpp"
#include "GXLocationManager/Util/GXConnectivityChangeEvent.hpp"
#include "GXLocationManager/Util/ListenerSet.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Http/Reachability.hpp"

namespace gx {

// Uploads the stored locations to the configured server and deletes each row
// once the server accepted it. A run takes the rows one post at a time (one
// row, or up to `maxBatchSize` with `batchSync`), each post started from the
// completion of the previous one, until none is left or a post fails; rows of
// a failed post are unlocked and wait for the next run. There is no retry
// timer. A 401 starts the token refresh once the run has ended; no other run
// starts until it answered, and a successful refresh starts a new run. Remote commands in any reply
// go to `RPC`. It also watches the network ("connectivitychange") and reports token refreshes
// ("authorization").
//
// One instance per process (`sharedInstance`), never destroyed. Every
// operation is safe from any thread. Listener callbacks and the explicit
// caller's answer run on the main thread; posts complete on the HTTP
// client's thread.
class GXHttpService {
 public:
  using Rows = std::vector<platform::Dictionary>;
  using ResponseBlock =
      std::function<void(const std::shared_ptr<const HttpRequest>&, const HttpResponse&)>;
  // Receives the JSON array of the uploaded location objects, in order.
  using SyncSuccess = std::function<void(const platform::Dictionary& locations)>;
  using SyncFailure = std::function<void(const platform::Error& error)>;
  using ConnectivityListener =
      std::function<void(const std::shared_ptr<const GXConnectivityChangeEvent>&)>;
  using AuthorizationListener =
      std::function<void(const std::shared_ptr<const GXAuthorizationEvent>&)>;

  static constexpr const char* kConnectivityChangeEvent = "connectivitychange";
  static constexpr const char* kAuthorizationEvent = "authorization";
  // Codes of "GXHttpService" errors.
  static constexpr int64_t kInvalidUrl = 1;
  static constexpr int64_t kNoNetworkConnection = 2;
  static constexpr int64_t kBusy = 3;

  // Created on first use: takes the configured `autoSyncThreshold`, follows
  // its changes and makes its network monitor.
  static GXHttpService& sharedInstance();
  // Test helper playing a new process: the current instance stops its
  // monitor and is no longer shared (it stays alive for posts still in
  // flight). Call after `GXConfig::resetForTesting`, while no run is going.
  static void resetForTesting();

  GXHttpService(const GXHttpService&) = delete;
  GXHttpService& operator=(const GXHttpService&) = delete;

  // Starts the monitor's notifications, reads the network now and reports
  // it as a "connectivitychange" event.
  void startMonitoring();
  void stopMonitoring();

  // An automatic run: dropped while one is in progress, on a cellular link
  // with `disableAutoSyncOnCellular`, and (unless `ignoreThreshold`) while
  // fewer rows than the threshold are stored. Failures are only logged.
  void flush();
  void flush(bool ignoreThreshold);
  // The explicit run: answers exactly once, on the main thread, with the
  // uploaded location objects (an empty array when there was nothing to
  // send) or the first failure ("GXHttpService" 1 "Invalid url", 2 "No
  // network connection", or the failed post's error). While a run is in
  // progress it fails at once, on the calling thread, with 3 "Busy with
  // previous request".
  void flush(SyncSuccess success, SyncFailure failure);

  // Listener registration; the answer is the token for `un`.
  GXCallbackRef onConnectivityChange(ConnectivityListener listener);
  GXCallbackRef onAuthorization(AuthorizationListener listener);
  // Removes `callback` from the set of `event` ("connectivitychange" or
  // "authorization"); other names do nothing.
  void un(const std::string& event, const GXCallbackRef& callback);
  void removeListeners();
  void removeListeners(const std::string& event);

  // Deliver to the listeners on the main thread; returns after delivery.
  void fireConnectivityChangeEvent(bool connected);
  void fireAuthorizationEvent(const GXAuthorizationEvent& event);

  // The engine's "http" handler, called after every post on the client's thread.
  void setHttpResponseBlock(ResponseBlock block);
  ResponseBlock httpResponseBlock() const;

  bool isBusy() const { return isBusy_.getValue(); }
  bool hasNetworkConnection() const { return hasNetworkConnection_.load(); }
  Rows syncedRecords() const;
  platform::Reachability& reachability() { return *reachability_; }
  BackgroundTaskManager::TaskId bgTask() const { return bgTask_.load(); }
  bool hasCallback() const;
  int64_t autoSyncThreshold() const { return autoSyncThreshold_.load(); }

  ~GXHttpService();

 private:
  GXHttpService();
  void attach(const std::weak_ptr<GXHttpService>& self);
  void detach();

  void startRun(bool ignoreThreshold, GXCallbackRef explicitCallback);
  void scheduleBatchPost();
  void schedulePost();
  // Posts `rows`, or ends the run when there are none.
  void postBatchOrFinish(Rows rows);
  void postBatch(Rows rows);
  void post(platform::Dictionary row);
  void doPost(Rows rows, std::function<void(const HttpResponse&)> step);
  void onPostCompleted(const std::shared_ptr<HttpRequest>& request, const HttpResponse& response,
                       const std::function<void(const HttpResponse&)>& step);
  void finish(bool success, std::optional<platform::Error> error);
  void parseResponse(const std::string& data);
  // After a 401: answers the module to refresh, and then holds the busy flag
  // until `endRefresh`; none when no refresh is to be made.
  std::shared_ptr<const GXAuthorization> beginRefresh();
  void refreshAuthorization(const std::shared_ptr<const GXAuthorization>& authorization,
                            int64_t status);
  // Releases the run held by a refresh; a new token starts a new run.
  void endRefresh(bool refreshed);
  void onReachable(bool reachable);

  platform::Error busyError() const;

  std::atomic<bool> hasNetworkConnection_{false};
  mutable platform::Mutex responseBlockMutex_;
  ResponseBlock httpResponseBlock_ GUARDED_BY(responseBlockMutex_);
  AtomicBoolean isBusy_;
  // An automatic run asked for while one was under way: it runs when that one
  // ends, or a record stored at the end of a run (or the upload a token
  // refresh asks for) would wait for the next trigger. Bit 1: it ignores the
  // threshold. Set and taken with the busy flag's lock held.
  std::atomic<int> rerun_{0};
  // A post of this run met 401 (its queued run is dropped), and its token
  // refresh is under way. Changed with the busy flag's lock held.
  std::atomic<bool> unauthorized_{false};
  std::atomic<bool> awaitingRefresh_{false};
  mutable platform::Mutex recordsMutex_;
  // The delivered posts of the current explicit run (an automatic one hands
  // nothing back); their rows are `syncedRecords`.
  // Kept by request so that a run of many rows copies none of them.
  std::vector<std::shared_ptr<HttpRequest>> syncedRequests_ GUARDED_BY(recordsMutex_);
  std::unique_ptr<platform::Reachability> reachability_;
  std::atomic<BackgroundTaskManager::TaskId> bgTask_{BackgroundTaskManager::kInvalidTask};
  ListenerSet<GXCallback> connectivityChangeListeners_;
  ListenerSet<GXCallback> authorizationListeners_;
  mutable platform::Mutex callbackMutex_;
  GXCallbackRef callback_ GUARDED_BY(callbackMutex_);
  std::atomic<int64_t> autoSyncThreshold_{0};

  // The authorization a successful refresh stored. While the configuration
  // still holds it, another 401 starts no refresh: a server refusing fresh
  // tokens would otherwise be asked again and again. A delivered post clears it.
  platform::Mutex refreshMutex_;
  std::shared_ptr<const GXAuthorization> refreshedAuthorization_ GUARDED_BY(refreshMutex_);

  GXConfig::ListenerRef thresholdListener_;
};

}  // namespace gx
