/*
 * Drives HttpClient against LocalHttpServer and CannedTcpServer. The tests check what goes on the
 * wire and what comes back in UrlReply: headers, bodies, redirects, requests refused before any
 * I/O, timeouts, the reply size cap with gzip, cut-off replies, threading, held replies,
 * cancellation and synchronous sends. Most tests send through the fixture's roundTrip, which waits
 * on a future for the completion. The server records each request, and the tests compare those
 * records with what was sent.
 */
#include "Platform/Http/HttpClient.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Platform/Foundation/Console.hpp"
#include "tests/support/CannedTcpServer.hpp"
#include "tests/support/LocalHttpServer.hpp"

namespace {

using platform::HttpClient;
using platform::HttpErrorCode;
using platform::HttpHeaders;
using platform::UrlReply;
using platform::UrlRequest;
using testsupport::LocalHttpServer;
using testsupport::ScriptedReply;

// Upper bound on each wait for a completion, so a reply that never comes fails the test rather
// than hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// A deflate stream with the gzip wrapper, ended when it goes.
class GzipWriter {
 public:
  GzipWriter() {
    // A window value of 15 + 16 asks zlib for the gzip wrapper instead of the zlib header. If the
    // init fails, ok_ stays false, zeros returns an empty string, and the destructor skips
    // deflateEnd.
    ok_ = deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (ok_) {
      deflateEnd(&stream_);
    }
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // `size` zero bytes, encoded: a few kilobytes however large `size` is.
  std::string zeros(size_t size) {
    const std::string chunk(64 * 1024, '\0');
    std::string out;
    char buffer[16 * 1024];
    size_t left = size;
    int flush = Z_NO_FLUSH;
    // The same 64 KiB block of zeros is fed repeatedly, and the last piece is sent with Z_FINISH.
    // For a size of 16777217, that is 256 full blocks and then 1 byte. For a size of 0, the first
    // pass already finishes with an empty stream.
    while (ok_ && flush != Z_FINISH) {
      const size_t n = std::min(left, chunk.size());
      left -= n;
      flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      // next_in is a non-const pointer in zlib's struct, so the const data of chunk needs a cast
      // to be fed in.
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      stream_.avail_in = static_cast<uInt>(n);
      // A completely filled output buffer means deflate may still hold output, so it is drained
      // again until some room is left.
      do {
        stream_.next_out = reinterpret_cast<Bytef*>(buffer);
        stream_.avail_out = sizeof(buffer);
        ok_ = deflate(&stream_, flush) != Z_STREAM_ERROR;
        out.append(buffer, sizeof(buffer) - stream_.avail_out);
      } while (ok_ && stream_.avail_out == 0);
    }
    return out;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Builds a request to the local server with a 10-second timeout, well inside kWait.
  UrlRequest request(const std::string& path, const std::string& method = "GET") {
    UrlRequest r;
    r.method = method;
    r.url = server.url(path);
    r.timeoutSeconds = 10;
    return r;
  }

  // Sends asynchronously and waits for the completion.
  UrlReply roundTrip(UrlRequest r, std::chrono::seconds wait = kWait) {
    std::promise<UrlReply> done;
    auto answer = done.get_future();
    // If the wait below runs out, the EXPECT records the failure, but get() still blocks until the
    // value arrives. The promise therefore stays alive for as long as the callback can use it.
    client.send(std::move(r), [&done](const UrlReply& reply) { done.set_value(reply); });
    EXPECT_EQ(answer.wait_for(wait), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed in reverse order, so the client goes away before the server is stopped.
  LocalHttpServer server;
  HttpClient client;
};

// set replaces a value in place under its first spelling, and append to an existing name joins the
// values with ", " under its first spelling. Lookups, remove and equality ignore case, and the
// equality at the end also ignores order. The result has 3 fields: Content-Type, X-One and x-two.
TEST(HttpHeadersTest, CaseInsensitiveNamesKeepFirstPlaceAndSpelling) {
  HttpHeaders headers{{"Content-Type", "text/plain"}, {"X-One", "1"}};
  headers.set("content-type", "application/json");
  headers.append("x-two", "a");
  headers.append("X-TWO", "b");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.fields()[0], (HttpHeaders::Field{"Content-Type", "application/json"}));
  EXPECT_EQ(headers.fields()[2], (HttpHeaders::Field{"x-two", "a, b"}));
  EXPECT_EQ(headers.get("X-ONE"), "1");
  EXPECT_FALSE(headers.get("X-Three").has_value());
  EXPECT_TRUE(headers.remove("x-one"));
  EXPECT_FALSE(headers.remove("x-one"));
  EXPECT_EQ(headers, (HttpHeaders{{"X-Two", "a, b"}, {"CONTENT-TYPE", "application/json"}}));
  EXPECT_NE(headers, (HttpHeaders{{"X-Two", "a"}, {"Content-Type", "application/json"}}));
}

TEST_F(HttpClientTest, RoundTripCarriesMethodHeadersAndBodiesBothWays) {
  struct Case {
    std::string method;
    std::string body;
  };
  // Includes a UTF-8 body and empty bodies for POST and PATCH, so the Content-Length check below
  // sees "0" as well as real sizes.
  const Case cases[] = {{"GET", ""},
                        {"POST", "{\"name\":\"Zo\xc3\xab\"}"},
                        {"PUT", "x=1"},
                        {"PATCH", ""},
                        {"POST", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " '" + c.body + "'");
    // The server's log is cleared for each case, so the count of 1 below refers to this case only.
    server.clearRequests();
    ScriptedReply scripted;
    scripted.status = 201;
    scripted.headers = {{"X-Reply", "yes"}, {"Content-Type", "application/json"}};
    scripted.body = "{\"ok\":true}";
    server.setReply(c.method, "/api/items", scripted);

    UrlRequest r = request("/api/items?page=2&q=a%20b", c.method);
    // An empty value must not drop the header nor break the request (the
    // test server ignores empty headers, so only the latter shows here).
    r.headers = {{"X-Trace", "abc"}, {"Authorization", "Bearer t0k"}, {"X-Empty", ""}};
    // The length always comes from the body, whatever a caller claims.
    r.headers.set("Content-Length", "999");
    r.body = c.body;
    const UrlReply reply = roundTrip(r);

    EXPECT_FALSE(reply.error.has_value()) << reply.error->message;
    EXPECT_TRUE(reply.hasReply());
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    EXPECT_EQ(reply.headers.get("x-reply"), "yes");
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    EXPECT_EQ(reply.url, r.url);

    ASSERT_EQ(server.requestCount(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/api/items");
    EXPECT_EQ(seen.query, "page=2&q=a%20b");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.get("X-Trace"), "abc");
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer t0k");
    EXPECT_FALSE(seen.headers.contains("Expect"));
    EXPECT_FALSE(seen.headers.contains("Cookie"));
    // A GET with no body carries no Content-Length. The other methods carry the real size even
    // when it is 0: "x=1" goes out as "3", not as the claimed "999".
    if (c.method == "GET") {
      EXPECT_FALSE(seen.headers.contains("Content-Length"));
    } else {
      EXPECT_EQ(seen.headers.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpClientTest, LargeAndMultipartBodiesArriveWhole) {
  const std::string multipart =
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"log.gz\"\r\n"
      "Content-Type: application/gzip\r\n\r\n\x1f\x8b data\r\n--XYZ--\r\n";
  struct Case {
    std::string contentType;
    std::string body;
  };
  // The first is large enough that curl would ask "Expect: 100-continue".
  const Case cases[] = {{"", std::string(2 * 1024 * 1024, 'z')},
                        {"multipart/form-data; boundary=XYZ", multipart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    server.clearRequests();
    UrlRequest r = request("/upload", "POST");
    r.body = c.body;
    if (!c.contentType.empty()) {
      r.headers.set("Content-Type", c.contentType);
    }
    // Each body must arrive byte for byte, and the multipart content type must arrive unchanged.
    EXPECT_EQ(roundTrip(r).status, 200);
    ASSERT_EQ(server.requestCount(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.body, c.body);
    EXPECT_FALSE(seen.headers.contains("Expect"));
    if (!c.contentType.empty()) {
      EXPECT_EQ(seen.headers.get("content-type"), c.contentType);
    }
  }
}

TEST_F(HttpClientTest, RedirectIsAnsweredAsItCameAndNotFollowed) {
  ScriptedReply redirect;
  redirect.status = 302;
  // The Location header points back at the same server, so a followed redirect would show up as a
  // second recorded request.
  redirect.headers = {{"Location", server.url("/elsewhere")}};
  server.setReply("POST", "/start", redirect);

  UrlRequest r = request("/start", "POST");
  r.body = "payload";
  const UrlReply reply = roundTrip(r);

  EXPECT_FALSE(reply.error.has_value());
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.headers.get("Location"), server.url("/elsewhere"));
  // The reply keeps the URL that was asked for, and the single recorded request shows the redirect
  // was not followed.
  EXPECT_EQ(reply.url, server.url("/start"));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/start");
}

TEST_F(HttpClientTest, UnsendableRequestsAreRefusedBeforeAnyIo) {
  struct Case {
    std::string name;
    std::string url;  // empty: the server's
    std::string method;
    HttpHeaders headers;
    HttpErrorCode code;
  };
  const std::string port = std::to_string(server.port());
  // A url of "-" keeps the server URL built by request(), while an empty url replaces it with no
  // URL at all.
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", "GET", {}, HttpErrorCode::UnsupportedURL},
      {"ftp URL", "ftp://127.0.0.1:" + port + "/", "GET", {}, HttpErrorCode::UnsupportedURL},
      {"scheme case", "FILE:///etc/hosts", "GET", {}, HttpErrorCode::UnsupportedURL},
      {"no URL", "", "GET", {}, HttpErrorCode::BadURL},
      {"not a URL", "::not a url::", "GET", {}, HttpErrorCode::BadURL},
      {"CR in value", "-", "POST", {{"X-A", "1\r\nX-Injected: 2"}}, HttpErrorCode::InvalidRequest},
      {"LF in value", "-", "GET", {{"X-A", "1\nX-B: 2"}}, HttpErrorCode::InvalidRequest},
      {"NUL in value",
       "-",
       "GET",
       {{"X-A", std::string("1\0"
                            "2",
                            3)}},
       HttpErrorCode::InvalidRequest},
      {"CR in name", "-", "GET", {{"X-A\r", "1"}}, HttpErrorCode::InvalidRequest},
      {"colon in name", "-", "GET", {{"X-A: 1", "2"}}, HttpErrorCode::InvalidRequest},
      {"empty name", "-", "GET", {{"", "2"}}, HttpErrorCode::InvalidRequest},
      {"bad method", "-", "GE T", {}, HttpErrorCode::InvalidRequest},
      {"CRLF in method", "-", "GET\r\nX:", {}, HttpErrorCode::InvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlRequest r = request("/refused", c.method);
    if (c.url != "-") {
      r.url = c.url;
    }
    r.headers = c.headers;
    const UrlReply reply = roundTrip(r);
    // Each refusal comes as an error in the HTTP domain, with no status, no body and no URL.
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->domain, platform::kHttpErrorDomain);
    EXPECT_EQ(reply.error->code, static_cast<int64_t>(c.code)) << reply.error->message;
    EXPECT_FALSE(reply.error->message.empty());
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_TRUE(reply.url.empty());
  }
  // Across all cases, nothing reached the server.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, TimeoutFiresAndUnsetTimeoutMeansSixtySeconds) {
  ScriptedReply slow;
  slow.delaySeconds = 0.6;
  server.setReply("GET", "/slow", slow);
  UrlRequest r = request("/slow");
  // A 0.15-second timeout against a 0.6-second delay. Finishing within 0.55 seconds shows the
  // client gave up before the server answered.
  r.timeoutSeconds = 0.15;
  const auto started = std::chrono::steady_clock::now();
  const UrlReply reply = roundTrip(r);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(reply.hasError(HttpErrorCode::TimedOut));
  EXPECT_EQ(reply.status, 0);
  EXPECT_LT(took, 0.55);

  // A zero, negative, NaN or infinite timeout falls back to 60 seconds, and any finite positive
  // value is used as given.
  EXPECT_EQ(HttpClient::effectiveTimeout(0), 60.0);
  EXPECT_EQ(HttpClient::effectiveTimeout(-3), 60.0);
  EXPECT_EQ(HttpClient::effectiveTimeout(std::nan("")), 60.0);
  EXPECT_EQ(HttpClient::effectiveTimeout(std::numeric_limits<double>::infinity()), 60.0);
  EXPECT_EQ(HttpClient::effectiveTimeout(2.5), 2.5);
  EXPECT_EQ(UrlRequest{}.timeoutSeconds, 60.0);
}

// The cap holds for the body as decoded, whatever the wire carried: a few
// kilobytes of gzip that expand beyond it fail like a plain body does, with
// a Content-Length announced or not (chunked). Bodies go out as scripted,
// with no compression work in the server, and the limits leave room for a
// loaded machine.
TEST_F(HttpClientTest, ReplyBodyIsCappedAtSixteenMebibytes) {
  const size_t limit = HttpClient::kMaxReplyBytes;
  const std::string atLimit(limit, 'a');
  const std::string overLimit(limit + 1, 'b');
  const std::string gzipAtLimit = GzipWriter().zeros(limit);
  const std::string gzipOverLimit = GzipWriter().zeros(limit + 1);
  // Even the over-limit gzip body is under 64 KiB on the wire, so only its decoded size can trip
  // the cap.
  ASSERT_LT(gzipOverLimit.size(), 64u * 1024u);
  struct Case {
    const char* name;
    const std::string* body;
    bool gzip;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {"plain at the limit", &atLimit, false, false, true},
      {"plain over, announced", &overLimit, false, false, false},
      {"plain over, chunked", &overLimit, false, true, false},
      {"gzip at the limit", &gzipAtLimit, true, false, true},
      {"gzip over, announced", &gzipOverLimit, true, false, false},
      {"gzip over, chunked", &gzipOverLimit, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply big;
    big.body = *c.body;
    big.chunked = c.chunked;
    big.contentType = "application/octet-stream";
    if (c.gzip) {
      big.headers.set("Content-Encoding", "gzip");
    }
    server.setReply("GET", "/big", big);
    UrlRequest r = request("/big");
    r.timeoutSeconds = 120;
    const UrlReply reply = roundTrip(r, std::chrono::seconds(150));
    if (c.fits) {
      EXPECT_TRUE(reply.hasReply());
      EXPECT_EQ(reply.body.size(), limit);
      // The gzip bodies decode to zero bytes, and the plain body is made of 'a' bytes.
      EXPECT_EQ(reply.body.front(), c.gzip ? '\0' : 'a');
    } else {
      EXPECT_TRUE(reply.hasError(HttpErrorCode::DataLengthExceedsMaximum))
          << (reply.error ? reply.error->message : "no error");
      EXPECT_EQ(reply.status, 0);
      EXPECT_TRUE(reply.body.empty());
    }
  }
  // Only the last request is checked, to show that the client advertises gzip in Accept-Encoding.
  EXPECT_NE(server.requests().back().headers.valueOr("Accept-Encoding").find("gzip"),
            std::string::npos);
}

// A reply cut off mid-body is a lost connection, not a short success.
TEST_F(HttpClientTest, ReplyCutOffMidBodyIsATransportError) {
  ScriptedReply cut;
  cut.body = std::string(64 * 1024, 'c');
  // The server sends part of the 64 KiB body and then drops the connection, and the client must
  // report an error, not a short body.
  cut.dropConnection = true;
  server.setReply("GET", "/cut", cut);
  const UrlReply reply = roundTrip(request("/cut"));
  EXPECT_TRUE(reply.hasError(HttpErrorCode::NetworkConnectionLost))
      << (reply.error ? reply.error->message : "no error");
  EXPECT_EQ(reply.status, 0);
}

// Only a reply whose header block ended is an answer: one closed inside it
// (also after an interim 100) is a lost connection, whatever status it began
// with. A header block ended by its blank line, then closed, is whole.
TEST(HttpClientRawReplyTest, ReplyClosedInsideItsHeaderBlockIsATransportError) {
  struct Case {
    const char* reply;
    int status;  // 0: a transport error
    const char* body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Le", 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\n", 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le", 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", 200, "until close"},
  };
  // One client is reused across cases, and each case starts a new CannedTcpServer that answers
  // once with its canned text.
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testsupport::CannedTcpServer server(c.reply);
    UrlRequest r;
    r.method = "POST";
    r.url = server.url("/locations");
    r.body = R"({"location": {}})";
    r.timeoutSeconds = 30;
    const UrlReply reply = client.sendSync(r);
    // Each canned server is reached once, so every outcome below comes from that single answer.
    EXPECT_EQ(server.answeredCount(), 1u);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(reply.hasError(HttpErrorCode::NetworkConnectionLost))
          << (reply.error ? reply.error->message : "no error");
    } else {
      EXPECT_FALSE(reply.error);
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// Stopping the server ends an idle kept-alive connection instead of waiting
// for its timeout, which is far longer here than the wait.
TEST(LocalHttpServerTest, StopEndsIdleKeptAliveConnections) {
  // Held in unique_ptrs so the test can choose when each is destroyed: the server first, on
  // another thread, while the client still holds its connection.
  auto client = std::make_unique<HttpClient>();
  auto server = std::make_unique<LocalHttpServer>(/*keepAliveSeconds=*/600);
  UrlRequest r;
  r.url = server->url("/idle");
  ASSERT_EQ(client->sendSync(r).status, 200);  // the client keeps the connection
  // The stop runs on its own thread so the test can bound how long it may take.
  auto stopped = std::async(std::launch::async, [&server] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Closing the client's connections lets a stop still waiting finish.
  client.reset();
  stopped.wait();
}

TEST_F(HttpClientTest, RefusedConnectionIsATransportError) {
  UrlRequest r;
  // closedPort() supplies a port with nothing listening on it, so connecting fails before any HTTP
  // exchange.
  r.url = "http://127.0.0.1:" + std::to_string(LocalHttpServer::closedPort()) + "/x";
  const UrlReply reply = roundTrip(r);
  EXPECT_TRUE(reply.hasError(HttpErrorCode::CannotConnectToHost))
      << (reply.error ? reply.error->message : "no error");
  EXPECT_EQ(reply.status, 0);
  EXPECT_FALSE(reply.hasReply());
}

TEST_F(HttpClientTest, CompletionRunsOnTheClientsThreadAndConnectionsAreReused) {
  std::promise<std::pair<std::thread::id, bool>> done;
  auto answer = done.get_future();
  client.send(request("/a"), [&](const UrlReply&) {
    // The completion records its own thread and whether the client sees that thread as its own, to
    // compare with the test's thread.
    done.set_value({std::this_thread::get_id(), client.isCurrent()});
  });
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  const auto [thread, onClient] = answer.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(onClient);
  EXPECT_FALSE(client.isCurrent());

  roundTrip(request("/b"));
  ASSERT_EQ(server.requestCount(), 2u);
  // The same client-side port for /a and /b shows that the second request reused the first
  // connection.
  EXPECT_EQ(server.requests()[0].remotePort, server.requests()[1].remotePort);
}

TEST_F(HttpClientTest, ACompletionThatThrowsIsReportedOnTheConsoleAndTheClientGoesOn) {
  // Console output is captured from here to stopCapture, so the completion's report can be read
  // back as a line.
  platform::Console::shared().startCapture();
  std::promise<void> started;
  auto throwing = started.get_future();
  client.send(request("/throws"), [&started](const UrlReply&) {
    started.set_value();
    throw std::runtime_error("boom");
  });
  // Transfers run side by side, so the next request is sent only once the
  // throwing completion has begun; completions run one at a time, so once the
  // next one has run, the first has been reported.
  ASSERT_EQ(throwing.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(roundTrip(request("/after")).status, 200);
  auto lines = platform::Console::shared().stopCapture();
  ASSERT_EQ(lines.size(), 1u);
  // Exactly one line is expected: the exception is reported once, and the later request adds
  // nothing to the console.
  EXPECT_EQ(lines[0], "HTTP completion threw: boom");
}

TEST_F(HttpClientTest, HeldReplyCompletesOnlyOnceReleased) {
  // The server keeps each reply until it is released, so the request stays in flight for as long
  // as the test needs.
  server.holdReplies();
  std::promise<UrlReply> done;
  auto answer = done.get_future();
  client.send(request("/held"), [&done](const UrlReply& reply) { done.set_value(reply); });
  ASSERT_TRUE(server.waitForHeld(1));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // While the reply is held, the completion has not run and the client counts one request as
  // pending.
  EXPECT_EQ(client.pending(), 1u);

  EXPECT_TRUE(server.releaseOne());
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(answer.get().status, 200);
  // With nothing left to hold, a second releaseOne returns false.
  EXPECT_FALSE(server.releaseOne());
}

TEST_F(HttpClientTest, CancelAndShutdownAnswerCancelled) {
  server.holdReplies();
  std::promise<UrlReply> cancelledDone;
  auto cancelled = cancelledDone.get_future();
  const auto id = client.send(
      request("/c1"), [&cancelledDone](const UrlReply& reply) { cancelledDone.set_value(reply); });
  ASSERT_TRUE(server.waitForHeld(1));
  // Cancelling a request whose reply is held returns true and answers it with Cancelled. A second
  // cancel of the same id returns false.
  EXPECT_TRUE(client.cancel(id));
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(cancelled.get().hasError(HttpErrorCode::Cancelled));
  EXPECT_FALSE(client.cancel(id));

  std::promise<UrlReply> shutdownDone;
  auto shutdown = shutdownDone.get_future();
  {
    HttpClient shortLived;
    UrlRequest r = request("/c2");
    shortLived.send(r, [&shutdownDone](const UrlReply& reply) { shutdownDone.set_value(reply); });
    // Destroying shortLived while its request is held must call the completion with Cancelled
    // before the destructor returns. The zero-second wait below checks that.
    ASSERT_TRUE(server.waitForHeld(2));
  }
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().hasError(HttpErrorCode::Cancelled));
  // Releases the held replies so the server's threads are not left waiting on them.
  server.releaseAll();
}

TEST_F(HttpClientTest, SyncCallWorksFromAnyThreadAndFromACompletion) {
  // Every path without its own scripted reply now answers 204.
  server.setDefaultReply(ScriptedReply{.status = 204});
  const UrlReply direct = client.sendSync(request("/sync"));
  EXPECT_EQ(direct.status, 204);
  // An invalid method is refused without I/O, even in a synchronous send.
  EXPECT_TRUE(client.sendSync(request("/x", "BAD METHOD")).hasError(HttpErrorCode::InvalidRequest));

  std::promise<UrlReply> done;
  auto answer = done.get_future();
  client.send(request("/outer"),
              [&](const UrlReply&) { done.set_value(client.sendSync(request("/inner"))); });
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(answer.get().status, 204);
  // There are 3 recorded requests (/sync, /outer and /inner): the refused "BAD METHOD" request
  // never reached the server.
  ASSERT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.requests()[2].path, "/inner");
}

}  // namespace
