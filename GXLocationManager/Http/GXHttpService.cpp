/*
 * Uploads stored location rows to the configured url through one process-wide current instance.
 * `startRun` claims the busy flag and checks the url, the network and the stored count against the
 * threshold. It then drains the store on the background queue, either a batch at a time or a row
 * at a time: each completion deletes the delivered rows and continues, or unlocks them and calls
 * `finish`. `onPostCompleted` adjusts the threshold, keeps delivered requests for an explicit
 * caller, holds the busy flag through an authorization refresh after a 401, and runs remote
 * commands found in replies. `finish` hands records to the explicit callback, clears the busy flag
 * and starts any queued run.
 */
#include "GXLocationManager/Http/GXHttpService.hpp"

#include "GXLocationManager/Config/GXAuthorizationRefresh.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "GXLocationManager/Util/RPC.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

namespace gx {
namespace {

// Heap-allocated and never freed, so the mutex outlives static destruction.
platform::Mutex& instanceMutex() {
  static auto* mutex = new platform::Mutex();
  return *mutex;
}

// Instances are never destroyed: a reset only stops sharing the current one,
// since posts in flight still complete on it.
std::vector<std::shared_ptr<GXHttpService>>& instances() REQUIRES(instanceMutex()) {
  // Every instance ever created stays here, which keeps each one alive after a reset, including
  // the raw `this` captured by its posts.
  static auto* all = new std::vector<std::shared_ptr<GXHttpService>>();
  return *all;
}

// Empty until the first `sharedInstance` call, and again after `resetForTesting`.
std::shared_ptr<GXHttpService>& current() REQUIRES(instanceMutex()) {
  static auto* instance = new std::shared_ptr<GXHttpService>();
  return *instance;
}

platform::Error serviceError(int64_t code, const std::string& message) {
  return HttpResponse::makeError(HttpResponse::kErrorDomain, code, message);
}

// An integer is taken as it is and a float is truncated. Anything else, such as null, falls back
// to the configured threshold.
int64_t thresholdOf(const platform::Dictionary& value) {
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number()) {
    return static_cast<int64_t>(value.get<double>());
  }
  return GXConfig::sharedInstance().autoSyncThreshold();
}

// -1 marks a row without an integer "id".
int64_t rowId(const platform::Dictionary& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

// Moves the location out of the row and leaves a moved-from member behind; it is used only on rows
// that are being consumed.
platform::Dictionary takeLocation(platform::Dictionary& row) {
  auto it = row.find("location");
  return it == row.end() ? platform::Dictionary() : std::move(*it);
}

std::string rowUuid(const platform::Dictionary& row) {
  auto it = row.find("uuid");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The new instance is attached through a weak reference to itself before it is shared, so the
// handlers registered in `attach` cannot keep it alive. The returned reference stays valid after a
// reset because `instances()` still owns the object.
GXHttpService& GXHttpService::sharedInstance() {
  platform::MutexLock lock(instanceMutex());
  if (!current()) {
    std::shared_ptr<GXHttpService> service(new GXHttpService());
    service->attach(service);
    instances().push_back(service);
    current() = service;
  }
  return *current();
}

// `detach` runs outside the lock. The old instance remains in `instances()`, so posts already in
// flight complete on it.
void GXHttpService::resetForTesting() {
  std::shared_ptr<GXHttpService> old;
  {
    platform::MutexLock lock(instanceMutex());
    old = std::move(current());
    current().reset();
  }
  if (old) {
    old->detach();
  }
}

GXHttpService::GXHttpService() : reachability_(std::make_unique<platform::Reachability>()) {}

GXHttpService::~GXHttpService() = default;

// Each handler locks the weak pointer first, so once the instance is released a handler does
// nothing.
void GXHttpService::attach(const std::weak_ptr<GXHttpService>& self) {
  GXConfig& config = GXConfig::sharedInstance();
  autoSyncThreshold_ = config.autoSyncThreshold();
  thresholdListener_ = config.onChange("autoSyncThreshold", [self](const platform::Dictionary& v) {
    if (auto service = self.lock()) {
      service->autoSyncThreshold_ = thresholdOf(v);
    }
  });
  reachability_->setReachableHandler([self](platform::Reachability&) {
    if (auto service = self.lock()) {
      service->onReachable(true);
    }
  });
  reachability_->setUnreachableHandler([self](platform::Reachability&) {
    if (auto service = self.lock()) {
      service->onReachable(false);
    }
  });
}

// Stops reachability and config callbacks into an instance that is no longer shared, and drops its
// own listeners.
void GXHttpService::detach() {
  reachability_->stopNotifier();
  reachability_->setReachableHandler(nullptr);
  reachability_->setUnreachableHandler(nullptr);
  if (thresholdListener_) {
    GXConfig::sharedInstance().removeListener("autoSyncThreshold", thresholdListener_);
    thresholdListener_.reset();
  }
  removeListeners();
}

// An event for the current state fires immediately, so listeners get a starting value without
// waiting for a change.
void GXHttpService::startMonitoring() {
  reachability_->startNotifier();
  const bool connected = reachability_->isReachable();
  hasNetworkConnection_ = connected;
  fireConnectivityChangeEvent(connected);
}

void GXHttpService::stopMonitoring() {
  reachability_->stopNotifier();
}

// When the network returns, a run starts only if autoSync is on, the url is valid, and the
// threshold is 0 or less or has been reached. With threshold 5, a count of 3 waits and a count of
// 5 flushes.
void GXHttpService::onReachable(bool reachable) {
  GXLogTagged(Info, Notice, "Network: {} | Flags: {}", reachability_->statusText(),
              reachability_->flagsText());
  hasNetworkConnection_ = reachable;
  fireConnectivityChangeEvent(reachable);
  if (!reachable) {
    return;
  }
  GXConfig& config = GXConfig::sharedInstance();
  autoSyncThreshold_ = config.autoSyncThreshold();
  if (!config.autoSync() || !config.hasValidUrl()) {
    return;
  }
  const int64_t threshold = autoSyncThreshold_.load();
  if (threshold <= 0 || LocationDAO::sharedInstance().getCount() >= threshold) {
    flush();
  }
}

platform::Error GXHttpService::busyError() const {
  return serviceError(kBusy, "Busy with previous request");
}

void GXHttpService::flush() {
  flush(false);
}

// An automatic run has no callback, so while the service is busy it is queued in `rerun_` rather
// than reported.
void GXHttpService::flush(bool ignoreThreshold) {
  startRun(ignoreThreshold, nullptr);
}

// An explicit run ignores the threshold. A value of an unexpected type reaches neither callback.
void GXHttpService::flush(SyncSuccess success, SyncFailure failure) {
  auto callback = GXCallback::make(
      [success = std::move(success)](const std::any& value) {
        if (success) {
          if (const auto* locations = std::any_cast<platform::Dictionary>(&value)) {
            success(*locations);
          }
        }
      },
      [failure = std::move(failure)](const std::any& value) {
        if (failure) {
          if (const auto* error = std::any_cast<platform::Error>(&value)) {
            failure(*error);
          }
        }
      });
  startRun(true, std::move(callback));
}

void GXHttpService::startRun(bool ignoreThreshold, GXCallbackRef explicitCallback) {
  {
    // Testing the flag, installing the caller's callbacks and setting the
    // flag are one step, so no other run can slip in between.
    platform::UniqueLock lock(isBusy_.mutex());
    GXLogTagged(Verbose, Header, "GXHttpService flush");
    if (isBusy_.getValue()) {
      if (!explicitCallback) {
        // Bit 1 queues a run and bit 2 asks that run to ignore the threshold, and OR merges
        // requests. Example: `flush(true)` then `flush(false)` during a busy run leave 3, so
        // `finish` restarts with ignoreThreshold true.
        rerun_.fetch_or(ignoreThreshold ? 3 : 1);
      }
      lock.unlock();
      GXLogWarn("Busy with previous request");
      // An explicit caller is not queued; it gets the busy failure, which runs after the lock is
      // released.
      if (explicitCallback) {
        explicitCallback->callFailure(busyError());
      }
      return;
    }
    // The cellular restriction applies only to automatic runs.
    const bool allowed =
        explicitCallback || !GXConfig::sharedInstance().disableAutoSyncOnCellular() ||
        reachability_->currentStatus() == platform::NetworkStatus::ReachableViaWiFi;
    if (!allowed) {
      lock.unlock();
      GXLogWarn("autoSync disabled");
      return;
    }
    // Clearing the previous records and installing the callback under the busy lock ensures this
    // run's `finish` sees exactly this caller.
    isBusy_.setValue(true);
    {
      platform::MutexLock records(recordsMutex_);
      syncedRequests_.clear();
    }
    platform::MutexLock callbackLock(callbackMutex_);
    callback_ = std::move(explicitCallback);
  }

  GXConfig& config = GXConfig::sharedInstance();
  // Every early exit below goes through `finish`, so the busy flag clears and the caller hears the
  // outcome.
  hasNetworkConnection_ = reachability_->isReachable();
  if (!config.hasValidUrl() || !HttpUrl::isHttpText(config.url())) {
    finish(false, serviceError(kInvalidUrl, "Invalid url"));
    return;
  }
  if (!hasNetworkConnection_.load()) {
    GXLogWarn("No network connection");
    finish(false, serviceError(kNoNetworkConnection, "No network connection"));
    return;
  }
  const int64_t count = LocationDAO::sharedInstance().getCount();
  const int64_t threshold = autoSyncThreshold_.load();
  // A count of 0 succeeds with nothing posted, and a negative threshold disables the threshold
  // test. With threshold 10 and 4 rows, an automatic run ends here while an explicit one
  // continues.
  if (count < 1 || (!ignoreThreshold && threshold >= 0 && count < threshold)) {
    finish(true, std::nullopt);
    return;
  }
  // The task is ended by `finish` or `endRefresh`, whichever releases the busy flag.
  bgTask_ = BackgroundTaskManager::sharedInstance().createBackgroundTask();
  const bool batch = config.batchSync();
  GXQueue::sharedInstance().runInBackground([this, batch] {
    if (batch) {
      scheduleBatchPost();
    } else {
      schedulePost();
    }
  });
}

// The second argument asks the store to decode locations only when an explicit caller will receive
// them.
void GXHttpService::scheduleBatchPost() {
  // The posts send the stored bytes; only an explicit run, which hands the
  // records back, needs them decoded.
  postBatchOrFinish(LocationDAO::sharedInstance().allWithLocking(
      GXConfig::sharedInstance().maxBatchSize(), hasCallback()));
}

void GXHttpService::postBatchOrFinish(Rows rows) {
  if (rows.empty()) {
    finish(true, std::nullopt);
    return;
  }
  postBatch(std::move(rows));
}

void GXHttpService::postBatch(Rows rows) {
  GXLogTagged(Info, Notice, "{} records", rows.size());
  // The store needs only the row keys to delete or unlock them.
  Rows posted;
  posted.reserve(rows.size());
  for (const auto& row : rows) {
    posted.push_back(platform::Dictionary{{"id", rowId(row)}});
  }
  doPost(std::move(rows), [this, posted](const HttpResponse& response) {
    LocationDAO& dao = LocationDAO::sharedInstance();
    if (response.error()) {
      // On failure the batch is unlocked so a later run can retry it. On success the batch is
      // deleted and the next one locked, until an empty batch ends the run.
      dao.unlockAll(posted);
      finish(false, response.error());
    } else {
      postBatchOrFinish(dao.destroyAllAndLockNext(posted, GXConfig::sharedInstance().maxBatchSize(),
                                                  hasCallback()));
    }
  });
}

// Each delivered row is destroyed and this is called again, so the run walks the store until
// `first()` yields nothing.
void GXHttpService::schedulePost() {
  auto row = LocationDAO::sharedInstance().first();
  if (!row) {
    finish(true, std::nullopt);
    return;
  }
  GXLogTagged(Info, Ok, "LOCKED: {}", rowUuid(*row));
  post(std::move(*row));
}

void GXHttpService::post(platform::Dictionary row) {
  const int64_t id = rowId(row);
  const std::string uuid = rowUuid(row);
  doPost({std::move(row)}, [this, id, uuid](const HttpResponse& response) {
    LocationDAO& dao = LocationDAO::sharedInstance();
    if (response.error()) {
      // On failure the row stays stored, unlocked for a later run, and the run ends.
      if (dao.unlock(id)) {
        GXLogTagged(Info, Ok, "UNLOCKED: {}", uuid);
      }
      finish(false, response.error());
    } else {
      if (dao.destroy(id, LocationDAO::Removal::Delivered)) {
        GXLogTagged(Info, Ok, "DESTROY: {}", uuid);
      }
      schedulePost();
    }
  });
}

void GXHttpService::doPost(Rows rows, std::function<void(const HttpResponse&)> step) {
  HttpRequest::execute(std::move(rows),
                       [this, step = std::move(step)](const std::shared_ptr<HttpRequest>& request,
                                                      const HttpResponse& response) {
                         onPostCompleted(request, response, step);
                       });
}

void GXHttpService::onPostCompleted(const std::shared_ptr<HttpRequest>& request,
                                    const HttpResponse& response,
                                    const std::function<void(const HttpResponse&)>& step) {
  GXConfig& config = GXConfig::sharedInstance();
  const int64_t status = response.status();
  if (HttpResponse::isSuccessStatus(status) && !response.error()) {
    // Only an explicit run hands its records back; an automatic one keeping
    // every post until it ends would hold a whole drain in memory, and free
    // it all at once.
    if (hasCallback()) {
      // Requests are kept only when there is a callback; `finish` turns them into the records
      // handed back.
      platform::MutexLock lock(recordsMutex_);
      syncedRequests_.push_back(request);
    }
    // This also picks up the configured value again after the no-reply backoff below raised the
    // threshold.
    if (autoSyncThreshold_.load() != config.autoSyncThreshold()) {
      autoSyncThreshold_ = config.autoSyncThreshold();
    }
    platform::MutexLock lock(refreshMutex_);
    // A successful upload re-enables refreshing after any later 401.
    refreshedAuthorization_.reset();
  } else if (status == 0 && reachability_->isReachableViaCellular() && config.isMoving() &&
             config.maxRecordsToPersist() < 0) {
    const int64_t configured = config.autoSyncThreshold();
    const int64_t base = configured != 0 ? configured : 10;
    autoSyncThreshold_ = base + LocationDAO::sharedInstance().getCount();
    GXLogWarn("{} is not responding.  Will try again after {} records",
              HttpUrl::hostOf(request->url()), base);
  }

  // A 401 keeps the service busy until its refresh answers: a run started or
  // queued meanwhile would post the refused token again and meet a 401 of its
  // own, whose refresh would send the same refresh token a second time (a
  // server that rotates refresh tokens refuses that one, or revokes the grant).
  std::shared_ptr<const GXAuthorization> refreshing;
  if (status == 401) {
    // `beginRefresh` runs before `step`, so when `step` reaches `finish`, `awaitingRefresh_` is
    // already set and `finish` leaves the flag and the task alone.
    refreshing = beginRefresh();
  }
  // `step` either ends the run through `finish` or posts the next rows.
  step(response);
  if (refreshing) {
    refreshAuthorization(refreshing, status);
  }
  // The block is copied under its own lock and called outside it.
  if (ResponseBlock block = httpResponseBlock()) {
    block(request, response);
  }
  // A refused redirect's body is not searched for commands.
  if (response.data() && !response.isRefusedRedirect()) {
    parseResponse(*response.data());
  }
}

std::shared_ptr<const GXAuthorization> GXHttpService::beginRefresh() {
  platform::MutexLock busy(isBusy_.mutex());
  // This is set even when no refresh starts, so `finish` drops any queued run.
  unauthorized_ = true;
  auto authorization = GXConfig::sharedInstance().authorization();
  if (!authorization) {
    return nullptr;
  }
  {
    platform::MutexLock lock(refreshMutex_);
    // Returns null when there is no authorization, or when this exact authorization came from a
    // refresh and has now been refused too.
    if (refreshedAuthorization_ && refreshedAuthorization_->isEqual(*authorization)) {
      GXLogWarn(
          "Server refused the refreshed token: no further refresh until an upload succeeds "
          "or the authorization changes");
      return nullptr;
    }
  }
  awaitingRefresh_ = true;
  return authorization;
}

void GXHttpService::refreshAuthorization(
    const std::shared_ptr<const GXAuthorization>& authorization, int64_t status) {
  // After a successful refresh the new authorization is remembered, so a 401 against it is not
  // refreshed again. If `resolve` does not start, the busy flag is released immediately.
  const bool started = GXAuthorizationRefresh::resolve(
      authorization, status,
      [this](const GXAuthorizationEvent& event) {
        {
          platform::MutexLock lock(refreshMutex_);
          refreshedAuthorization_ = GXConfig::sharedInstance().authorization();
        }
        fireAuthorizationEvent(event);
        endRefresh(true);
      },
      [this](const GXAuthorizationEvent& event) {
        fireAuthorizationEvent(event);
        endRefresh(false);
      });
  if (!started) {
    endRefresh(false);
  }
}

// Clears the refresh state and the busy flag in one hold and drops queued runs. Only a successful
// refresh starts one new run, which ignores the threshold.
void GXHttpService::endRefresh(bool refreshed) {
  BackgroundTaskManager::TaskId task = BackgroundTaskManager::kInvalidTask;
  {
    platform::MutexLock lock(isBusy_.mutex());
    task = bgTask_.exchange(BackgroundTaskManager::kInvalidTask);
    awaitingRefresh_ = false;
    unauthorized_ = false;
    // Runs asked for during the refresh are served by the one below; without
    // a new token they would only post the refused one again.
    rerun_ = 0;
    isBusy_.setValue(false);
  }
  BackgroundTaskManager::sharedInstance().stopBackgroundTask(task);
  if (refreshed) {
    startRun(true, nullptr);
  }
}

void GXHttpService::parseResponse(const std::string& data) {
  // Copying and printing a value recurse once per level: a reply nested
  // beyond the bound would overflow the stack in the command queue, so it
  // runs no command (dropping only its deep part could change a command).
  bool tooDeep = false;
  platform::Dictionary reply = platform::parseWithinNesting(data, nullptr, &tooDeep);
  if (tooDeep) {
    GXLogWarn("Reply nested deeper than {} levels: remote commands ignored", platform::kMaxNesting);
    return;
  }
  // Only an object reply can carry the member that holds the commands.
  if (!reply.is_object()) {
    return;
  }
  RPC& rpc = RPC::sharedInstance();
  auto it = reply.find(rpc.jsonKey());
  if (it != reply.end()) {
    rpc.run(*it);
  }
}

void GXHttpService::finish(bool success, std::optional<platform::Error> error) {
  GXLogTagged(Verbose, Header, "Success: {}", success ? 1 : 0);
  GXCallbackRef callback;
  {
    // The callback is taken out first, so a run started from within it can install its own.
    platform::MutexLock lock(callbackMutex_);
    callback = std::move(callback_);
    callback_.reset();
  }
  platform::Dictionary locations = platform::Dictionary::array();
  {
    platform::MutexLock lock(recordsMutex_);
    if (callback) {
      for (auto& request : syncedRequests_) {
        // A request nobody else holds gives its rows up instead of having a
        // whole run's records copied.
        if (request.use_count() == 1) {
          for (auto& row : request->takeRecords()) {
            locations.push_back(takeLocation(row));
          }
        } else {
          for (const auto& row : request->records()) {
            locations.push_back(HttpRequest::locationOf(row));
          }
        }
      }
    }
    syncedRequests_.clear();
  }
  int rerun = 0;
  BackgroundTaskManager::TaskId task = BackgroundTaskManager::kInvalidTask;
  {
    platform::MutexLock lock(isBusy_.mutex());
    // A refresh under way keeps the run's flag and task until it answers.
    if (!awaitingRefresh_.load()) {
      // The task id is taken before the flag clears: a run starting right
      // after would otherwise have its own task ended here.
      task = bgTask_.exchange(BackgroundTaskManager::kInvalidTask);
      isBusy_.setValue(false);
      rerun = rerun_.exchange(0);
      // With no new token a queued run would only post the refused one again.
      if (unauthorized_.exchange(false)) {
        rerun = 0;
      }
    }
  }
  BackgroundTaskManager::sharedInstance().stopBackgroundTask(task);
  // On success the caller gets an array of the delivered locations; a failure without an error
  // gets a default Error.
  if (callback) {
    GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking([&] {
      if (success) {
        callback->callSuccess(std::any(std::move(locations)));
      } else {
        callback->callFailure(error.value_or(platform::Error{}));
      }
    });
  }
  // The queued run starts after the callback has been handed its outcome.
  if (rerun != 0) {
    startRun((rerun & 2) != 0, nullptr);
  }
}

GXCallbackRef GXHttpService::onConnectivityChange(ConnectivityListener listener) {
  return connectivityChangeListeners_.add(GXCallback::make(
      GXCallback::successOf<std::shared_ptr<const GXConnectivityChangeEvent>>(std::move(listener)),
      nullptr));
}

GXCallbackRef GXHttpService::onAuthorization(AuthorizationListener listener) {
  return authorizationListeners_.add(GXCallback::make(
      GXCallback::successOf<std::shared_ptr<const GXAuthorizationEvent>>(std::move(listener)),
      nullptr));
}

// An unknown event name is ignored without a log line.
void GXHttpService::un(const std::string& event, const GXCallbackRef& callback) {
  ListenerSet<GXCallback>* set = nullptr;
  if (event == kConnectivityChangeEvent) {
    set = &connectivityChangeListeners_;
  } else if (event == kAuthorizationEvent) {
    set = &authorizationListeners_;
  } else {
    return;
  }
  if (set->remove(callback)) {
    GXLogInfo("Removed {} event listener", event);
  } else {
    GXLogWarn("Failed to remove listener for {} event (NOT FOUND)", event);
  }
}

void GXHttpService::removeListeners() {
  connectivityChangeListeners_.removeAll();
  authorizationListeners_.removeAll();
}

void GXHttpService::removeListeners(const std::string& event) {
  if (event == kConnectivityChangeEvent) {
    connectivityChangeListeners_.removeAll();
  } else if (event == kAuthorizationEvent) {
    authorizationListeners_.removeAll();
  }
}

void GXHttpService::fireConnectivityChangeEvent(bool connected) {
  // One event object is shared by every listener.
  auto event = std::make_shared<const GXConnectivityChangeEvent>(connected);
  std::any value = event;
  connectivityChangeListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(value); });
}

void GXHttpService::fireAuthorizationEvent(const GXAuthorizationEvent& event) {
  std::any value = std::make_shared<const GXAuthorizationEvent>(event);
  authorizationListeners_.forEach([&](GXCallback& listener) { listener.callSuccess(value); });
}

void GXHttpService::setHttpResponseBlock(ResponseBlock block) {
  platform::MutexLock lock(responseBlockMutex_);
  httpResponseBlock_ = std::move(block);
}

GXHttpService::ResponseBlock GXHttpService::httpResponseBlock() const {
  platform::MutexLock lock(responseBlockMutex_);
  return httpResponseBlock_;
}

// Only explicit runs fill `syncedRequests_`, so during an automatic run this is empty.
GXHttpService::Rows GXHttpService::syncedRecords() const {
  platform::MutexLock lock(recordsMutex_);
  Rows rows;
  for (const auto& request : syncedRequests_) {
    rows.insert(rows.end(), request->records().begin(), request->records().end());
  }
  return rows;
}

// True exactly while the current run was started by an explicit caller.
bool GXHttpService::hasCallback() const {
  platform::MutexLock lock(callbackMutex_);
  return callback_ != nullptr;
}

}  // namespace gx
