/*
 * Sends HTTP requests through curl's multi interface on one background thread that the constructor
 * starts and the destructor joins. `send` checks a request, wraps it in a shared `Transfer`,
 * queues it under `mutex_` and wakes the thread. `loop` takes the queue, starts each transfer or
 * answers its refusal, applies cancellations, drives curl, and turns each finished handle into a
 * reply through `finish` and then `complete`. `mutex_` guards the queue, the live and cancelled id
 * sets, the id counter, `completing_` and `stopping_`; `active_` is touched only from the loop
 * thread. Completions always run on that thread, outside the lock.
 */
#include "Platform/Http/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace platform {

namespace {

// The deleters let `unique_ptr` own curl objects, so every early return in `validate` and
// `prepare` frees what was made so far.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The enum value becomes the numeric code, so callers compare `error.code` with `HttpErrorCode`
// values inside `kHttpErrorDomain`.
Error makeError(HttpErrorCode code, std::string message) {
  Error error;
  error.domain = kHttpErrorDomain;
  error.code = static_cast<int64_t>(code);
  error.message = std::move(message);
  return error;
}

// The explicit length 3 is needed: built from the bare literal, the view would end at the NUL and
// never look for it. Any of these characters in a header value could end the header line early.
bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Letters, digits and the listed symbols only; a space, colon or control character makes a method
// or header name invalid.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty method or header name is refused, so "" never reaches curl.
bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isTokenChar(c)) {
      return false;
    }
  }
  return true;
}

// ASCII-only lowering, independent of locale: "HTTPS" becomes "https" and other bytes pass through
// unchanged.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Everything that makes a request unsendable is found here, before a handle or
// a socket exists, so a refused request never reaches the wire.
std::optional<Error> validate(const UrlRequest& request) {
  // "GET" and "PROPFIND" pass; "GET X" fails on the space.
  if (!isToken(request.method)) {
    return makeError(HttpErrorCode::InvalidRequest, "Invalid HTTP method");
  }
  // A NUL would make `c_str()` cut the URL, so curl would parse a shorter URL than the caller
  // gave.
  if (request.url.empty() || request.url.find('\0') != std::string::npos) {
    return makeError(HttpErrorCode::BadURL, "Invalid URL");
  }
  // A null handle from `curl_url` can only mean allocation failed.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    return makeError(HttpErrorCode::Unknown, "Out of memory");
  }
  // Unknown schemes parse too, so that they can be told apart from garbage.
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return makeError(HttpErrorCode::BadURL, "Invalid URL");
  }
  char* rawScheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK || !rawScheme) {
    return makeError(HttpErrorCode::BadURL, "Invalid URL: no scheme");
  }
  std::unique_ptr<char, CurlTextDeleter> scheme(rawScheme);
  const std::string lowered = lowerAscii(scheme.get());
  if (lowered != "http" && lowered != "https") {
    return makeError(HttpErrorCode::UnsupportedURL,
                     "Unsupported URL scheme \"" + lowered + "\": only http and https are allowed");
  }
  // Names must be tokens and values single-line, so one header can never turn into two on the
  // wire.
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) {
      return makeError(
          HttpErrorCode::InvalidRequest,
          "Invalid HTTP header name (empty, or holds a separator or control character)");
    }
    if (hasLineBreakOrNul(value)) {
      return makeError(HttpErrorCode::InvalidRequest,
                       "Invalid value of HTTP header \"" + name + "\": it holds CR, LF or NUL");
    }
  }
  return std::nullopt;
}

// Any curl code not listed, such as `CURLE_WRITE_ERROR`, maps to Unknown; `finish` overrides that
// case when the body limit caused it.
HttpErrorCode codeFor(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorCode::TimedOut;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorCode::CannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorCode::CannotFindHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorCode::UnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return HttpErrorCode::BadURL;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorCode::DataLengthExceedsMaximum;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpErrorCode::NetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpErrorCode::BadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpErrorCode::ServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorCode::SecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorCode::Cancelled;
    default:
      return HttpErrorCode::Unknown;
  }
}

// Loopback traffic never goes through a proxy (the test servers live there);
// hosts the environment exempts stay exempt, since this list replaces its own.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  auto& environment = Environment::shared();
  auto extra = environment.get("no_proxy");
  if (!extra) {
    extra = environment.get("NO_PROXY");
  }
  if (extra && !extra->empty()) {
    list += "," + *extra;
  }
  return list;
}

// An all-whitespace input gives an empty view, which makes `onHeader` drop a header whose name is
// blank.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// One request from `send` to its completion. It is held by `shared_ptr` in `queued_`, then
// `active_`, and curl is given its raw address as private, write and header data, so it must stay
// alive while its easy handle is in the multi handle.
struct HttpClient::Transfer {
  RequestId id = 0;
  UrlRequest request;
  Completion completion;
  UrlReply reply;
  std::optional<Error> refusal;
  EasyHandle easy;
  HeaderList headerList;
  // curl writes its detailed message here; it starts zeroed, so a leading NUL means curl gave no
  // detail.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool oversize = false;
  // The blank line that ends the reply's header block was seen. curl counts
  // a reply closed inside its headers as done; only a whole header block is
  // an answer.
  bool headersEnded = false;

  // The limit is checked before appending, so the body never grows past `kMaxReplyBytes`.
  // Returning a count other than `bytes` makes curl fail the transfer, and `oversize` lets
  // `finish` report that as a size error.
  static size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (transfer->reply.body.size() + bytes > kMaxReplyBytes) {
      transfer->oversize = true;
      return 0;  // Makes curl stop the transfer with a write error.
    }
    transfer->reply.body.append(data, bytes);
    return bytes;
  }

  // For "HTTP/1.1 100 Continue", a blank line, then "HTTP/1.1 200 OK", the second status line
  // clears the interim headers and `headersEnded`, so only the final block counts. Lines without a
  // colon are ignored.
  static size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: headers of an interim (1xx) reply are not the reply's.
      transfer->reply.headers.clear();
      transfer->headersEnded = false;
    } else if (line == "\r\n" || line == "\n") {
      transfer->headersEnded = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const auto name = trim(line.substr(0, colon));
      if (!name.empty()) {
        transfer->reply.headers.append(name, trim(line.substr(colon + 1)));
      }
    }
    return bytes;
  }

  // Sets up the easy handle; answers an error when curl refuses an option.
  std::optional<Error> prepare() {
    easy.reset(curl_easy_init());
    if (!easy) {
      return makeError(HttpErrorCode::Unknown, "Could not create an HTTP transfer");
    }
    CURL* handle = easy.get();
    const double timeout = effectiveTimeout(request.timeoutSeconds);
    // Rounded up to whole milliseconds with at least 1, since curl reads 0 as no timeout: 2.5 s
    // gives 2500 ms, and 0.0004 s gives 1 ms.
    const auto timeoutMs = static_cast<long>(std::max(1.0, std::ceil(timeout * 1000.0)));

    // "Expect:" with no value stops curl from sending its own Expect header. A caller's
    // Content-Length and Expect are skipped because curl derives the length from the body.
    HeaderList list(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : request.headers) {
      if (HttpHeaders::sameName(name, "Content-Length") || HttpHeaders::sameName(name, "Expect")) {
        continue;
      }
      // "Name;" is curl's way to send a header with an empty value ("Name:"
      // would remove it).
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      // On failure, append returns null and leaves the old list intact, so `list` still frees it.
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) {
        return makeError(HttpErrorCode::Unknown, "Out of memory");
      }
      (void)list.release();
      list.reset(grown);
    }
    headerList = std::move(list);

    // `ok` only collects failures; every option is still set, and one refusal fails the whole
    // setup. Redirects are not followed, so a 3xx comes back to the caller as the reply.
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(this)));
    set(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxyList().c_str()));
    set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs));
    set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, ""));
    set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(kMaxReplyBytes)));
    set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get()));
    set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer));
    set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::onBody));
    set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
    set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, this));

    // HEAD sends no body and reads none. A GET without a body is a plain GET. Every other case,
    // including a GET with a body, goes through POSTFIELDS with an explicit size, so bodies
    // holding NUL bytes are sent whole.
    const std::string& method = request.method;
    if (method == "HEAD") {
      set(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    } else if (method == "GET" && request.body.empty()) {
      set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
    } else {
      // curl derives Content-Length from this size; the body is not copied, it
      // lives in `request` for as long as the transfer.
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())));
      set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
      // For PUT, DELETE and the like, CUSTOMREQUEST replaces only the verb; the body handling
      // stays POST's.
      if (method != "POST") {
        set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
      }
    }
    if (!ok) {
      return makeError(HttpErrorCode::Unknown, "Could not set up the HTTP transfer");
    }
    return std::nullopt;
  }

  // Turns curl's outcome into the reply.
  void finish(CURLcode code) {
    // CURLE_OK alone does not prove a reply: a missing status or a header block cut short still
    // fails. The effective URL is stored first, and `fail` keeps it.
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      reply.status = status;
      char* effective = nullptr;
      if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
          effective) {
        reply.url = effective;
      }
      if (status <= 0) {
        fail(makeError(HttpErrorCode::BadServerResponse, "No HTTP status in the reply"));
      } else if (!headersEnded) {
        fail(makeError(HttpErrorCode::NetworkConnectionLost,
                       "The connection closed inside the reply's header block"));
      }
      return;
    }
    // `oversize` is checked first because curl reports the body limit as a write error, which
    // `codeFor` maps to Unknown.
    HttpErrorCode mapped = codeFor(code);
    std::string message;
    if (oversize || code == CURLE_FILESIZE_EXCEEDED) {
      mapped = HttpErrorCode::DataLengthExceedsMaximum;
      message = "Reply body exceeds the limit of " + std::to_string(kMaxReplyBytes) + " bytes";
    } else if (mapped == HttpErrorCode::TimedOut) {
      message = "The request timed out";
    } else if (mapped == HttpErrorCode::CannotConnectToHost) {
      message = "Could not connect to the server";
    } else {
      message = curl_easy_strerror(code);
    }
    // curl's detail is appended in parentheses, for example "The request timed out (…)", when the
    // error buffer holds text.
    if (errorBuffer[0] != '\0') {
      message += std::string(" (") + errorBuffer + ")";
    }
    Error error = makeError(mapped, std::move(message));
    // The raw curl code stays available to callers beside the mapped code.
    error.userInfo["curlCode"] = static_cast<int>(code);
    fail(std::move(error));
  }

  // Status, headers and body are cleared so an error never comes with half a reply; `url` is left
  // as set.
  void fail(Error error) {
    reply.status = 0;
    reply.headers.clear();
    reply.body.clear();
    reply.error = std::move(error);
  }
};

// Allocated once and never deleted, so its loop thread runs until the process exits and no
// destructor runs at exit.
HttpClient& HttpClient::shared() {
  static HttpClient* const client = new HttpClient();
  return *client;
}

// NaN, infinity, zero and negative values all fall back to the default; for example -1 gives
// `kDefaultTimeoutSeconds`.
double HttpClient::effectiveTimeout(double seconds) {
  return (std::isfinite(seconds) && seconds > 0.0) ? seconds : kDefaultTimeoutSeconds;
}

// Global curl setup runs once per process, however many clients exist. The thread starts last
// because `loop` reads `multi_` at once.
HttpClient::HttpClient() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { loop(); });
}

// `stopping_` is set under the lock and the loop is woken; the loop answers every queued and
// active transfer with Cancelled before it returns. The join must come before the multi cleanup,
// since the loop uses the multi handle until it exits.
HttpClient::~HttpClient() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (multi_) {
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
  }
}

// `curl_multi_wakeup` makes the loop's `curl_multi_poll` return early, so queued requests,
// cancellations and stopping are seen without waiting for the poll timeout.
void HttpClient::wake() {
  if (multi_) {
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
}

// True only on the loop thread, which is where completions run.
bool HttpClient::isCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

// `completing_` keeps a request counted until its completion has returned, not just until it has
// left `live_`.
size_t HttpClient::pending() const {
  platform::MutexLock lock(mutex_);
  return live_.size() + completing_;
}

// A refusal is stored rather than answered here, so the completion still runs on the loop thread
// and never inside `send`. Adding the id to `live_` lets `cancel` find it at once.
HttpClient::RequestId HttpClient::send(UrlRequest request, Completion completion) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  transfer->refusal = validate(transfer->request);
  RequestId id = 0;
  {
    platform::MutexLock lock(mutex_);
    id = nextId_++;
    transfer->id = id;
    live_.insert(id);
    queued_.push_back(std::move(transfer));
  }
  wake();
  return id;
}

// On the loop thread, waiting on a future would never end, since only this thread completes
// transfers. So it runs a blocking transfer of its own, outside the multi handle and unreachable
// by `cancel`.
UrlReply HttpClient::sendSync(const UrlRequest& request) {
  if (isCurrent()) {
    Transfer transfer;
    transfer.request = request;
    if (auto refusal = validate(transfer.request)) {
      transfer.reply.error = std::move(refusal);
      return transfer.reply;
    }
    if (auto failure = transfer.prepare()) {
      transfer.reply.error = std::move(failure);
      return transfer.reply;
    }
    transfer.finish(curl_easy_perform(transfer.easy.get()));
    return transfer.reply;
  }
  auto promise = std::make_shared<std::promise<UrlReply>>();
  auto future = promise->get_future();
  send(request, [promise](const UrlReply& reply) { promise->set_value(reply); });
  return future.get();
}

// Cancelling only marks the id; `complete` then replaces the reply with Cancelled, and the
// completion still runs once. The call answers false for an unknown or already completed id.
bool HttpClient::cancel(RequestId id) {
  {
    platform::MutexLock lock(mutex_);
    if (live_.count(id) == 0) {
      return false;
    }
    cancelled_.insert(id);
  }
  wake();
  return true;
}

// Once added, `active_` holds the shared reference that keeps the Transfer alive while curl uses
// its address.
void HttpClient::startTransfer(const TransferRef& transfer) {
  if (auto failure = transfer->prepare()) {
    transfer->reply.error = std::move(failure);
    complete(transfer);
    return;
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), transfer->easy.get()) != CURLM_OK) {
    transfer->reply.error = makeError(HttpErrorCode::Unknown, "Could not start the HTTP transfer");
    complete(transfer);
    return;
  }
  active_.emplace(transfer->id, transfer);
}

// A cancelled id gets the Cancelled error even when curl had already finished the transfer.
// `completing_` is raised before the lock is dropped, so `pending()` never reads zero while a
// completion is still to run.
void HttpClient::complete(const TransferRef& transfer) {
  {
    platform::MutexLock lock(mutex_);
    live_.erase(transfer->id);
    if (cancelled_.erase(transfer->id) > 0) {
      transfer->fail(makeError(HttpErrorCode::Cancelled, "The request was cancelled"));
    }
    ++completing_;
  }
  // The handle goes before the completion runs, so that a completion starting
  // the next request finds the connection back in the pool.
  transfer->easy.reset();
  transfer->headerList.reset();
  // The completion is moved out so it runs at most once. Its exceptions are caught and printed so
  // that they cannot end the loop thread.
  Completion completion = std::move(transfer->completion);
  if (completion) {
    try {
      completion(transfer->reply);
    } catch (const std::exception& e) {
      Console::shared().print(std::string("HTTP completion threw: ") + e.what());
    } catch (...) {
      Console::shared().print("HTTP completion threw");
    }
  }
  platform::MutexLock lock(mutex_);
  --completing_;
}

// Each pass copies shared state under the lock and then works without it, so `send` and `cancel`
// never wait on curl. Ids stay in `cancelled_` until `complete` erases them.
void HttpClient::loop() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::deque<TransferRef> arrived;
    std::vector<RequestId> cancelled;
    bool stopping = false;
    {
      platform::MutexLock lock(mutex_);
      arrived.swap(queued_);
      cancelled.assign(cancelled_.begin(), cancelled_.end());
      stopping = stopping_;
    }
    for (const auto& transfer : arrived) {
      if (stopping) {
        transfer->fail(makeError(HttpErrorCode::Cancelled, "The HTTP client is shutting down"));
        complete(transfer);
      } else if (transfer->refusal) {
        transfer->reply.error = std::move(transfer->refusal);
        complete(transfer);
      } else {
        startTransfer(transfer);
      }
    }
    // Every active transfer is answered with Cancelled. The loop returns only if nothing was
    // queued meanwhile; otherwise it goes round again to answer the newcomers the same way.
    if (stopping) {
      auto remaining = std::move(active_);
      active_.clear();
      for (auto& [id, transfer] : remaining) {
        curl_multi_remove_handle(multi, transfer->easy.get());
        transfer->fail(makeError(HttpErrorCode::Cancelled, "The HTTP client is shutting down"));
        complete(transfer);
      }
      platform::MutexLock lock(mutex_);
      if (queued_.empty()) {
        return;
      }
      continue;
    }
    for (RequestId id : cancelled) {
      auto it = active_.find(id);
      if (it == active_.end()) {
        continue;  // Completed already, or still to be answered from `arrived`.
      }
      TransferRef transfer = it->second;
      active_.erase(it);
      curl_multi_remove_handle(multi, transfer->easy.get());
      complete(transfer);
    }

    // `curl_multi_perform` moves every transfer forward; `curl_multi_info_read` then returns the
    // finished ones one by one.
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      char* privateData = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
      // The private pointer leads back to the Transfer. The lookup in `active_` by id skips one
      // that was already removed, so it is never completed twice.
      auto* raw = reinterpret_cast<Transfer*>(privateData);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      if (!raw) {
        continue;
      }
      auto it = active_.find(raw->id);
      if (it == active_.end()) {
        continue;
      }
      TransferRef transfer = it->second;
      active_.erase(it);
      transfer->finish(code);
      complete(transfer);
    }
    // Returns on socket activity, on `wake()`, or after 1000 ms, and the next pass reads the queue
    // again.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace platform
