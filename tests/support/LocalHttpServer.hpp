#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http/HttpHeaders.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

// A reply the server gives, as a test scripts it.
struct ScriptedReply {
  int status = 200;
  platform::HttpHeaders headers;
  std::string body;
  // Used when `headers` has no "Content-Type".
  std::string contentType = "text/plain";
  // Real seconds the server waits before answering (for timeout tests).
  double delaySeconds = 0.0;
  // Sends the body chunked, without a Content-Length.
  bool chunked = false;
  // Sends the status line, the headers and the first half of the body
  // (chunked), then closes the connection: a reply cut off mid-way.
  bool dropConnection = false;
  // Announces the whole body's Content-Length, sends the first half and
  // closes the connection in order: a body shorter than promised.
  bool truncateBody = false;
  // Like `truncateBody`, but the connection is reset (RST) instead of closed.
  bool resetConnection = false;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  // The raw query string, without "?"; "" when there was none.
  std::string query;
  platform::HttpHeaders headers;
  std::string body;
  // The client's port: equal ports mean one kept-alive connection.
  int remotePort = 0;
};

// An HTTP server on 127.0.0.1 for tests: listens on a free port from
// construction to destruction, serves on threads of its own, answers with
// scripted replies and records every request.
//
// A reply is chosen, first match wins: the handler hook, then the queue of
// scripted replies (consumed in order), then the reply set for the method and
// path, then the default reply (200, empty body, unless set).
//
// Bodies are recorded as sent, multipart and form-encoded ones included.
// Request headers with an empty value are dropped by the library before they
// are recorded.
//
// Bodies are sent as scripted: the library compresses none of them, so a
// test that wants an encoded body scripts the encoded bytes and their
// "Content-Encoding" itself.
//
// Every operation is safe from any thread.
class LocalHttpServer {
 public:
  using Handler = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

  // Starts listening and returns once the server accepts connections; an
  // idle kept-alive connection is closed after `keepAliveSeconds`. Throws
  // std::runtime_error (which fails the running test) when no port can be bound.
  explicit LocalHttpServer(int keepAliveSeconds = 1);
  // Releases every held reply, stops listening, ends the connections still
  // open (an idle kept-alive one would otherwise hold the stop back for its
  // timeout) and joins the server threads.
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which should start with "/").
  std::string url(const std::string& path = "/") const;

  void setDefaultReply(ScriptedReply reply);
  void setReply(const std::string& method, const std::string& path, ScriptedReply reply);
  void queueReply(ScriptedReply reply);
  // A hook that sees every request first; answering none falls through to the
  // scripted replies. Runs on a server thread.
  void setHandler(Handler handler);

  // Every request so far, in arrival order; recorded on arrival, before any
  // delay or hold.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits (real time) until `count` requests have arrived; answers whether they did.
  bool waitForRequests(size_t count, double limitSeconds = 5.0) const;
  void clearRequests();

  // While holding, every request waits before its reply is written until the
  // test releases it. `releaseOne` lets the oldest held reply go (answers
  // false when none is held); `releaseAll` lets all go and ends holding.
  void holdReplies();
  bool releaseOne();
  void releaseAll();
  size_t heldCount() const;
  // Waits (real time) until `count` replies are held; answers whether they were.
  bool waitForHeld(size_t count, double limitSeconds = 5.0) const;

  // A port on 127.0.0.1 that nobody listens on (bound, then closed), so a
  // connection to it is refused.
  static int closedPort();

 private:
  void serve(const httplib::Request& request, httplib::Response& response);
  void endConnections();
  // Calls `visit` with a duplicate of each accepted connection still open
  // (and the client's port); `peerPort` 0 visits them all.
  void forEachConnection(int peerPort, const std::function<void(int fd)>& visit);
  ScriptedReply choose(const RecordedRequest& recorded);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ScriptedReply defaultReply_;
  std::map<std::pair<std::string, std::string>, ScriptedReply> replies_;
  std::deque<ScriptedReply> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  bool holding_ = false;
  // Tickets of held replies, oldest first; a ticket leaves when released.
  std::deque<uint64_t> held_;
  uint64_t nextTicket_ = 0;
  bool stopping_ = false;
};

}  // namespace testsupport
