/*
 * A single-threaded, non-blocking HTTP/1.x server on loopback that stores posted location records
 * in SQLite. `start` resets the table, binds a kernel-chosen port and launches one thread running
 * `serveConnections`, which polls an eventfd (written by the destructor to stop it), the listener
 * and every connection, each with its own deadline. On each turn a connection reads one buffer,
 * `answerRequests` checks every complete request from its headers, and `store` writes the body's
 * records in one transaction; replies are queued and sent as the socket allows. The mutex guards
 * only the database, which the serving thread and `received` share.
 */
#include "VelmoraApp/UploadReceiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmora {

namespace {

// The engine's default root property: one record or a batch under it.
constexpr const char* kRootProperty = "location";
// A request's line and headers together; the engine's are a few hundred
// bytes.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Connections held at once; beyond it the one waiting longest is dropped.
constexpr size_t kMaxConnections = 256;
// Real seconds a refused or answered-and-closing connection is read and
// dropped from before it is closed.
constexpr double kDrainSeconds = 5;
// Longest pause of the serving loop with nothing to do, in milliseconds.
constexpr int kLongestPollMs = 1000;

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so any fraction below one clock tick is dropped.
Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Bytes pass through unsigned char because std::tolower needs non-negative values for bytes above
// 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs at both ends; for example, "  Bearer x \t" gives "Bearer x", and a value
// that is all blanks gives "".
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Gives the reason phrases for the statuses this file sends; any other status, 500 among them,
// falls to "Internal Server Error".
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// Builds a JSON object with one "error" string, which is the body of every refusal.
std::string errorBody(const std::string& message) {
  return platform::Dictionary{{"error", message}}.dump();
}

// A request's line and headers, names in lower case.
struct Head {
  std::string method;
  std::string version;
  std::multimap<std::string, std::string> headers;

  // Answers the first value of a header. A missing header reads as empty, which `answerRequests`
  // takes as length 0; an empty value also never equals "Bearer " plus the token.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// The request line needs at least two spaces, with the method before the first and the version
// after the last; "POST /locations HTTP/1.1" gives POST and HTTP/1.1, and the target is never
// checked. `text` stops before the blank line, so every later line must be a name, a colon and a
// value.
bool parseHead(const std::string& text, Head& head) {
  size_t lineEnd = text.find("\r\n");
  std::string requestLine = text.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) {
    return false;
  }
  head.method = requestLine.substr(0, firstSpace);
  head.version = requestLine.substr(lastSpace + 1);
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
    return false;
  }
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = text.find("\r\n", start);
    std::string line = text.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return false;
    }
    // Repeated names are all kept, so a second Content-Length can be counted and refused.
    head.headers.emplace(lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

UploadReceiver::UploadReceiver(std::filesystem::path databaseFile, std::string token)
    : UploadReceiver(std::move(databaseFile), std::move(token), Limits{}) {}

// `database_` is declared after `file_` and so is built after it, which lets it take `file_`'s
// string.
UploadReceiver::UploadReceiver(std::filesystem::path databaseFile, std::string token, Limits limits)
    : file_(std::move(databaseFile)),
      token_(std::move(token)),
      limits_(limits),
      database_(file_.string()) {}

// Writing to the eventfd makes its poll entry readable, which ends the serving loop. The join then
// waits for the thread before the connections and descriptors it uses are destroyed. When `start`
// never launched the thread, nothing is done.
UploadReceiver::~UploadReceiver() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) != sizeof one) {
      // The descriptor is ours and never full; nothing else to do.
    }
    thread_.join();
  }
}

// The table is dropped and created again, so the file holds only what this run received. This is
// done under the mutex, like every other use of the database.
bool UploadReceiver::start(std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (!database_.open() ||
        !database_.executeStatements(
            "DROP TABLE IF EXISTS received;"
            "CREATE TABLE received (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, "
            "record TEXT NOT NULL)")) {
      error = "cannot open " + file_.string() + ": " + database_.lastErrorMessage();
      return false;
    }
  }
  // Non-blocking, so `acceptConnections` can take every waiting client and stop when accept4
  // fails.
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // The eventfd is used only by the destructor, to wake the serving thread.
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads the chosen one back into
  // `address`.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (!listener_.valid() || !wake_.valid() ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), SOMAXCONN) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  // Converted from network byte order; `url` reports this port.
  port_ = ntohs(address.sin_port);
  // The socket listens from here on: a post made before the thread serves
  // waits in the backlog.
  thread_ = std::thread([this] { serveConnections(); });
  return true;
}

std::string UploadReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/locations";
}

// Each turn rebuilds the poll set from the connections' state. It waits at most until the nearest
// deadline, or one second, so an expired connection is dropped soon after its deadline even when
// it sends nothing.
void UploadReceiver::serveConnections() {
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    polled.push_back({wake_.get(), POLLIN, 0});
    polled.push_back({listener_.get(), POLLIN, 0});
    auto now = Clock::now();
    auto nearest = now + std::chrono::milliseconds(kLongestPollMs);
    for (const auto& connection : connections_) {
      short events = 0;
      // A connection is polled for input while draining, or while it may still send a request;
      // once its answer says close, or its client has closed, only its output matters.
      if (connection.draining || (!connection.closeAfterOutput && !connection.peerClosed)) {
        events |= POLLIN;
      }
      if (!connection.output.empty()) {
        events |= POLLOUT;
      }
      polled.push_back({connection.fd.get(), events, 0});
      nearest = std::min(nearest, connection.deadline);
    }
    // One millisecond is added because the cast truncates: a deadline 0.4 ms away would otherwise
    // give a 0 ms poll, spinning until it passes. A deadline already past, say 3 ms ago, gives -2,
    // which is clamped to 0 below.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
    // On EINTR the revents stay 0 as built, so the turn only checks deadlines and pending output;
    // any other poll failure ends the serving thread.
    if (poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(0, wait))) < 0 &&
        errno != EINTR) {
      return;
    }
    // The wake is checked before any connection, so once the destructor writes, nothing more is
    // read, answered or accepted.
    if ((polled[0].revents & POLLIN) != 0) {
      return;
    }
    // Every connection polled has its entry, in order, from the third on;
    // those accepted below are polled on the next turn.
    size_t index = 2;
    for (auto it = connections_.begin(); it != connections_.end(); ++index) {
      // When `serve` answers false the connection is erased, and its descriptor closes with it;
      // `index` advances for erased and kept entries alike.
      it = serve(*it, polled[index].revents) ? std::next(it) : connections_.erase(it);
    }
    if ((polled[1].revents & POLLIN) != 0) {
      acceptConnections();
    }
  }
}

// A connection past its deadline is closed whatever its state. While draining, each readable turn
// reads and drops one buffer; a read of 0 bytes (the client closed) or a hard error ends it.
// Otherwise the connection reads, answers and writes. Once the output is empty, a connection
// marked to close is shut for writing and drained, and one whose client has closed is ended.
bool UploadReceiver::serve(Connection& connection, short events) {
  if (Clock::now() >= connection.deadline) {
    return false;
  }
  // Hang-up and error count as readable so that recv reports them, and a result of 0 or an error
  // then ends the connection.
  bool readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
  if (connection.draining) {
    if (!readable) {
      return true;
    }
    char buffer[16 * 1024];
    ssize_t n = recv(connection.fd.get(), buffer, sizeof buffer, 0);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  // Once a close is decided or the client has closed, no more input is read or answered; only the
  // pending output goes on.
  if (readable && !connection.closeAfterOutput && !connection.peerClosed) {
    if (!readFrom(connection)) {
      return false;
    }
    answerRequests(connection);
  }
  if (!writeTo(connection)) {
    return false;
  }
  if (!connection.output.empty()) {
    return true;
  }
  if (connection.closeAfterOutput) {
    shutdown(connection.fd.get(), SHUT_WR);
    connection.draining = true;
    connection.deadline = after(kDrainSeconds);
    return true;
  }
  // With no output left, a connection whose client has closed ends; any other connection stays for
  // its next request.
  return !connection.peerClosed;
}

// Accepts until accept4 fails, which on the non-blocking listener usually means the backlog is
// empty; any failure ends this turn's accepting.
void UploadReceiver::acceptConnections() {
  for (;;) {
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    // The earliest deadline counts as waiting longest. With 10 s allowed, a connection accepted 9
    // s ago (deadline in 1 s) is dropped before one accepted 2 s ago (deadline in 8 s).
    if (connections_.size() >= kMaxConnections) {
      auto oldest = std::min_element(
          connections_.begin(), connections_.end(),
          [](const Connection& a, const Connection& b) { return a.deadline < b.deadline; });
      connections_.erase(oldest);
    }
    // A reply leaves at once rather than after the client's delayed
    // acknowledgement: the drive waits for every reply.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection connection;
    connection.fd.reset(fd);
    // The first request must arrive whole by this deadline; each answered request moves the
    // deadline on again.
    connection.deadline = after(limits_.requestSeconds);
    connections_.push_back(std::move(connection));
  }
}

bool UploadReceiver::readFrom(Connection& connection) {
  // One buffer a turn: a refusal comes from the headers before much more of
  // a client's bytes are taken in.
  char buffer[64 * 1024];
  ssize_t n = recv(connection.fd.get(), buffer, sizeof buffer, 0);
  if (n > 0) {
    connection.input.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    // What it sent in full is still answered.
    connection.peerClosed = true;
    return true;
  }
  // EAGAIN or EWOULDBLOCK means there was nothing to read after all; any other error ends the
  // connection.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Loops so that pipelined requests already in `input` are all answered in one turn; each refusal
// sets closeAfterOutput, which ends the loop. The checks run from the headers alone, before any
// body byte is needed: head size, syntax, method, transfer encoding, Content-Length, token, then
// body size.
void UploadReceiver::answerRequests(Connection& connection) {
  while (!connection.closeAfterOutput) {
    std::string& input = connection.input;
    size_t headEnd = input.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      // With no blank line yet, more than 16 KiB of head is refused, and anything less waits for
      // more bytes.
      if (input.size() > kMaxHeaderBytes) {
        queueReply(connection, {431, errorBody("headers too large"), true});
      }
      return;
    }
    if (headEnd > kMaxHeaderBytes) {
      queueReply(connection, {431, errorBody("headers too large"), true});
      return;
    }
    Head head;
    if (!parseHead(input.substr(0, headEnd), head)) {
      queueReply(connection, {400, errorBody("malformed request"), true});
      return;
    }
    // Refusals leave the body unread, so the connection cannot go on.
    if (head.method != "POST") {
      queueReply(connection, {405, errorBody("only POST is taken"), true});
      return;
    }
    // Chunked bodies are never read, so any Transfer-Encoding header is refused with 411.
    if (head.headers.count("transfer-encoding") != 0) {
      queueReply(connection, {411, errorBody("a Content-Length is needed"), true});
      return;
    }
    size_t length = 0;
    std::string declared = head.header("content-length");
    // from_chars into size_t takes only digits: "12" gives 12, while "-1", "+5", "12x" or a value
    // past size_t's range fails. An absent header leaves the length at 0.
    auto parsed = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (head.headers.count("content-length") > 1 ||
        (!declared.empty() &&
         (parsed.ec != std::errc() || parsed.ptr != declared.data() + declared.size()))) {
      queueReply(connection, {400, errorBody("malformed Content-Length"), true});
      return;
    }
    // The header must be exactly "Bearer " followed by the token, with the scheme's case included,
    // or the request gets 401.
    if (head.header("authorization") != "Bearer " + token_) {
      queueReply(connection, {401, errorBody("unauthorized"), true});
      return;
    }
    if (length > limits_.bodyBytes) {
      queueReply(connection, {413, errorBody("body too large"), true});
      return;
    }
    size_t bodyStart = headEnd + 4;
    // When the body is not all here yet, nothing is answered and the loop waits. It sends 100
    // Continue at most once per request, and only when the client asked for it.
    if (input.size() - bodyStart < length) {
      if (lower(head.header("expect")) == "100-continue" && !connection.continued) {
        connection.continued = true;
        connection.output += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      return;
    }
    // Only the declared length is taken as the body; any bytes after it stay in `input` as the
    // start of the next request.
    Reply reply = store(input.substr(bodyStart, length));
    input.erase(0, bodyStart + length);
    std::string connectionHeader = lower(head.header("connection"));
    // HTTP/1.1 keeps the connection open unless asked to close; HTTP/1.0 closes unless asked to
    // keep it alive. For example, an HTTP/1.0 post with no Connection header is answered with
    // "Connection: close".
    reply.close =
        head.version == "HTTP/1.1" ? connectionHeader == "close" : connectionHeader != "keep-alive";
    queueReply(connection, reply);
    // The request is done, so the next one may get its own 100 Continue, and its deadline counts
    // from now.
    connection.continued = false;
    connection.deadline = after(limits_.requestSeconds);
  }
}

// Sends until the output is empty or the socket is full. MSG_NOSIGNAL makes a closed peer give
// EPIPE, which ends the connection, instead of raising SIGPIPE.
bool UploadReceiver::writeTo(Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t n =
        send(connection.fd.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    connection.output.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Appends to the output, so a queued 100 Continue or an earlier reply goes out first. Every reply
// is labelled HTTP/1.1 and JSON with its exact length, and the latest reply's close flag decides.
void UploadReceiver::queueReply(Connection& connection, const Reply& reply) {
  connection.output +=
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
      "\r\n" + (reply.close ? "Connection: close\r\n" : "") + "\r\n" + reply.body;
  connection.closeAfterOutput = reply.close;
}

// Accepts {"location": record}, {"location": [records]} or a bare array. Unparseable JSON, any
// other shape, or an empty batch is answered 400 before the lock is taken. All records go in one
// transaction, so a batch is kept whole or not at all; a failed commit is rolled back and answered
// 500.
UploadReceiver::Reply UploadReceiver::store(const std::string& body) {
  bool tooDeep = false;
  platform::Dictionary parsed = platform::parseWithinNesting(body, nullptr, &tooDeep);
  if (tooDeep) {
    return {400,
            errorBody("nested deeper than " + std::to_string(platform::kMaxNesting) + " levels")};
  }
  platform::Dictionary records = platform::Dictionary::array();
  if (parsed.is_object() && parsed.contains(kRootProperty)) {
    const auto& posted = parsed[kRootProperty];
    records = posted.is_array() ? posted : platform::Dictionary::array({posted});
  } else if (parsed.is_array()) {
    records = parsed;
  }
  if (parsed.is_discarded() || records.empty()) {
    return {400, errorBody("no location records")};
  }
  std::lock_guard lock(mutex_);
  database_.beginTransaction();
  for (const auto& record : records) {
    // Records that are not objects are still stored, with an empty uuid.
    std::string uuid = record.is_object() ? record.value("uuid", "") : "";
    database_.executeUpdate("INSERT INTO received (uuid, record) VALUES (?, ?)",
                            {uuid, record.dump()});
  }
  if (!database_.commit()) {
    database_.rollback();
    return {500, errorBody("not stored")};
  }
  return {200, "{}"};
}

// Reads under the same mutex as `store`, so a batch being written is seen whole or not at all.
// Rows come back by id, which AUTOINCREMENT hands out in insert order.
std::vector<UploadReceiver::Received> UploadReceiver::received() const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const auto& row : database_.executeQuery("SELECT uuid, record FROM received ORDER BY id")) {
    Received r;
    r.uuid = row.value("uuid", "");
    r.record = platform::parseWithinNesting(row.value("record", "{}"));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora
