#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Http/UrlReply.hpp"
#include "Platform/Http/UrlRequest.hpp"

namespace platform {

// The HTTP client of the app: requests go out over libcurl from one worker
// thread of the client's own, which keeps connections alive between requests
// to the same server. Every request follows the same rules: http and https
// only, redirects never followed (a 3xx is answered as it came, Location
// included), a finite timeout, no "Expect: 100-continue", no cookies, no cache,
// TLS verification on, and a reply body of at most `kMaxReplyBytes`.
//
// The owner of a client decides its lifetime; `shared()` is the process-wide
// one the engine uses. Every operation is safe from any thread.
class HttpClient {
 public:
  using Completion = std::function<void(const UrlReply&)>;
  using RequestId = uint64_t;

  // A reply body beyond this fails as `DataLengthExceedsMaximum`.
  static constexpr size_t kMaxReplyBytes = 16u * 1024u * 1024u;
  // The timeout used when a request asks for none (zero or negative).
  static constexpr double kDefaultTimeoutSeconds = 60.0;

  // Created on first use and never destroyed.
  static HttpClient& shared();

  HttpClient();
  // Cancels what is still queued or in flight (each completion runs with a
  // `Cancelled` error on the client's thread), then joins the thread. Must not
  // be called from a completion.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues `request` and returns at once. `completion` runs exactly once on the
  // client's thread, with the reply or a transport error; a request refused
  // by the rules above is answered there too, without any I/O. Completions run
  // one at a time; a long one holds back the others.
  RequestId send(UrlRequest request, Completion completion) EXCLUDES(mutex_);

  // Sends `request` and waits for the reply. Never call it on the main thread.
  // From a completion (the client's own thread) the request runs inline on a
  // connection of its own, holding back the client's other transfers until
  // it is done.
  UrlReply sendSync(const UrlRequest& request);

  // Stops request `id` if it is still queued or in flight; its completion then
  // runs with a `Cancelled` error. Answers false when it already completed
  // (or never existed).
  bool cancel(RequestId id);

  // Requests queued or in flight whose completion has not yet returned.
  size_t pending() const;
  // True on the client's thread (inside a completion).
  bool isCurrent() const;

  // The timeout a request asking for `seconds` gets: `seconds`, or
  // `kDefaultTimeoutSeconds` when it is zero, negative or not finite.
  static double effectiveTimeout(double seconds);

 private:
  struct Transfer;
  using TransferRef = std::shared_ptr<Transfer>;

  void loop();
  void startTransfer(const TransferRef& transfer) EXCLUDES(mutex_);
  void complete(const TransferRef& transfer) EXCLUDES(mutex_);
  void wake();

  // curl's multi handle: the connection pool. Only the client's thread drives
  // it; other threads only wake it.
  void* multi_ = nullptr;

  mutable platform::Mutex mutex_;
  std::deque<TransferRef> queued_ GUARDED_BY(mutex_);
  // Requests whose completion has not started yet.
  std::set<RequestId> live_ GUARDED_BY(mutex_);
  std::set<RequestId> cancelled_ GUARDED_BY(mutex_);
  // Completions running now (at most one, on the client's thread).
  size_t completing_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  RequestId nextId_ GUARDED_BY(mutex_) = 1;

  // In flight, by id; owned by the client's thread.
  std::map<RequestId, TransferRef> active_;
  std::thread thread_;
};

}  // namespace platform
