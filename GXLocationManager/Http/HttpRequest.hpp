#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Http/HttpResponse.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Http/HttpHeaders.hpp"
#include "Platform/Http/UrlRequest.hpp"

namespace gx {

// One upload post of stored location rows to the configured server. The body,
// headers, method and timeout come from the configuration as it is when the
// post is built. Made and run by the sync service; a request keeps itself
// alive until its completion has run. Not synchronised: `run` once, then only
// read.
class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
 public:
  using Rows = std::vector<platform::Dictionary>;
  // The request is handed over non-const so that its owner can take the
  // records back once nobody else holds it (see `takeRecords`).
  using Completion =
      std::function<void(const std::shared_ptr<HttpRequest>& request, const HttpResponse&)>;

  // Code of the sync error answered when the body cannot be serialised.
  static constexpr int64_t kSerializationError = 4;

  // Makes a request for `records` and runs it.
  static std::shared_ptr<HttpRequest> execute(Rows records, Completion callback);
  // Takes the configured url at once.
  static std::shared_ptr<HttpRequest> create(Rows records, Completion callback);

  // Builds the post and hands it to the HTTP client; `callback` then runs on
  // the client's thread. A body that cannot be serialised sends nothing: the
  // callback runs at once on the calling thread with a `kSerializationError`
  // error. Safe from any thread.
  void run();
  // The post as `run` sends it. None, with `error` set, when the body cannot
  // be serialised. The body text is written straight from the records, so a
  // large batch is not copied into a second document first.
  std::optional<platform::UrlRequest> build(platform::Error* error);

  // Sets `name` on `headers` unless the name or value holds CR, LF or NUL,
  // which would split the request; a refused header is logged by name only.
  // "Content-Length" is left to the client. Answers whether it was set.
  static bool setHeader(platform::HttpHeaders& headers, const std::string& name,
                        const std::string& value);
  // A row's "location" object; null when the row has none.
  static const platform::Dictionary& locationOf(const platform::Dictionary& row);
  // A row's record: its "location", else its stored bytes read; null when
  // it has neither.
  static platform::Dictionary recordOf(const platform::Dictionary& row);
  // A header value's text: strings as they are, anything else as JSON.
  static std::string textForm(const platform::Dictionary& value);

  const Rows& records() const { return records_; }
  // Moves the records out, for an owner that holds the only reference once
  // the post is over; `records` is empty afterwards.
  Rows takeRecords() {
    Rows taken;
    taken.swap(records_);
    return taken;
  }
  // The body object before serialisation (an object or an array), as the
  // last `build` composed it. Made on first use: only the engine's response
  // handler asks for it. Safe from any thread once `build` has returned.
  const platform::Dictionary& requestData() const;
  const std::string& url() const { return url_; }

 private:
  HttpRequest(Rows records, Completion callback);

  // The shape of the body as the configuration gave it when it was built.
  struct Shape {
    std::string rootProperty = "location";
    bool batch = false;
    // The params that go into the body, in order.
    platform::Dictionary params = platform::Dictionary::object();
  };
  platform::Dictionary compose() const REQUIRES(requestDataMutex_);
  std::string serialise() const REQUIRES(requestDataMutex_);

  Rows records_;
  Completion callback_;
  std::string url_;
  Shape shape_ GUARDED_BY(requestDataMutex_);
  mutable platform::Mutex requestDataMutex_;
  mutable std::optional<platform::Dictionary> requestData_ GUARDED_BY(requestDataMutex_);
};

}  // namespace gx
