#include "VelmoraDemo/UploadReceiver.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sqlite/SqliteRows.hpp"
#include "Platform/Sqlite/SqliteTransaction.hpp"

namespace velmora {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Answer = UploadAcceptance::Answer;

// A request's line and headers together; the engine's are a few hundred
// bytes.
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
// The most a read takes from the socket at once, as the library caps it.
constexpr size_t kBodyReadBytes = 64 * 1024;
// How long a refused or answered-and-closing connection is read and dropped
// from before it is closed, so that its client gets the answer rather than a
// reset.
constexpr auto kDrainTime = std::chrono::seconds(5);
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Threads that parse and store bodies: two, so that one large post does not
// hold the parsing of the others (their stores take turns on the database).
constexpr size_t kWorkers = 2;
// Connections held at once when the descriptor limit is unlimited.
constexpr size_t kMostConnections = 1 << 16;
// Records one insert statement takes: a statement for each row costs about
// as much again as storing the rows. 500 parameters stay below the fewest
// any SQLite build allows (999).
constexpr size_t kRowsPerInsert = 250;

// The insert of `rows` records, in their order.
std::string insertOf(size_t rows) {
  std::string sql = "INSERT INTO received (uuid, record) VALUES (?, ?)";
  sql.reserve(sql.size() + (rows - 1) * 8);
  for (size_t i = 1; i < rows; ++i) {
    sql += ", (?, ?)";
  }
  return sql;
}

std::chrono::steady_clock::duration duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

size_t connectionCap(size_t configured) {
  if (configured > 0) {
    return configured;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 1, kMostConnections);
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// The listener, the connections and the threads behind an UploadReceiver.
// Everything but the worker pool runs on the one I/O thread.
class UploadReceiver::Server {
 public:
  class Session;

  Server(UploadReceiver& receiver)
      : receiver_(receiver),
        requestTime_(duration(receiver.limits_.requestSeconds)),
        cap_(connectionCap(receiver.limits_.connections)) {}

  ~Server() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    // Posts not yet parsed are dropped with their connections.
    workers_.stop();
    workers_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(std::string& error) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      port_ = acceptor_.local_endpoint(ec).port();
    }
    if (ec) {
      error = "cannot listen on 127.0.0.1: " + ec.message();
      return false;
    }
    return true;
  }

  // The socket listens from `listen` on: a post made before this serves
  // waits in the backlog.
  void run() {
    accept();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception&) {
          // A fault in one connection's step ends that connection (its
          // session is released with the step), never the server.
        }
      }
    });
  }

  int port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }
  void onAccept(beast::error_code ec, tcp::socket socket);
  // Closes the oldest connection that has sent no valid request header;
  // false when there is none.
  bool closeOneUnjudged();
  size_t openConnections();

  UploadReceiver& receiver_;
  const std::chrono::steady_clock::duration requestTime_;
  const size_t cap_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer pause_{ioc_};
  asio::thread_pool workers_{kWorkers};
  // Oldest first.
  std::list<std::weak_ptr<Session>> sessions_;
  std::thread thread_;
  int port_ = 0;
};

// One connection: a request's header, its judgement, its body, its answer,
// then the next request. Lives as long as one of its steps is pending.
class UploadReceiver::Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void start() {
    stream_.expires_after(server_.requestTime_);
    readHeader();
  }
  // Whether a request header of it has passed judgement.
  bool judged() const { return judged_; }
  bool closed() const { return closed_; }
  void close() {
    closed_ = true;
    stream_.close();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The declared size is judged after the token (401 before 413); the
    // limit then holds for the body itself.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return answer(UploadAcceptance::error(431, "headers too large"), false);
    }
    if (isParseError(ec)) {
      return answer(UploadAcceptance::error(400, "malformed request"), false);
    }
    if (ec) {
      return;
    }
    const auto& header = parser_->get();
    version_ = header.version();
    // Refusals leave the body unread, so the connection cannot go on.
    const UploadAcceptance::Head head{
        header.method() == http::verb::post, header.count(http::field::transfer_encoding) != 0,
        header[http::field::authorization], header[http::field::content_length]};
    if (auto refusal = server_.receiver_.acceptance_.judgeHeader(head)) {
      return answer(std::move(*refusal), false);
    }
    judged_ = true;
    keepAlive_ = header.keep_alive();
    parser_->body_limit(server_.receiver_.limits_.bodyBytes);
    // A buffer without room reads 512 bytes a turn, and a post of 100 records
    // would take a hundred turns of the loop; room is made only once the
    // request has passed judgement.
    buffer_.reserve(kBodyReadBytes);
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, version_);
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (!ec) {
                            self->readBody();
                          }
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return answer(UploadAcceptance::error(413, "body too large"), false);
    }
    if (isParseError(ec)) {
      return answer(UploadAcceptance::error(400, "malformed request"), false);
    }
    if (ec) {
      return;
    }
    std::string body = std::move(parser_->get().body());
    parser_.reset();
    asio::post(server_.workers_, [self = shared_from_this(), body = std::move(body)] {
      Answer reply;
      bool sound = true;
      try {
        reply = self->server_.receiver_.store(body);
      } catch (const std::exception&) {
        reply = UploadAcceptance::error(500, "internal error");
        sound = false;
      }
      asio::post(self->stream_.get_executor(), [self, reply = std::move(reply), sound]() mutable {
        self->answer(std::move(reply), sound && self->keepAlive_);
      });
    });
  }

  // One answer in flight: the next request is read once it is written.
  void answer(Answer reply, bool keepAlive) {
    response_.emplace(static_cast<http::status>(reply.status), version_);
    response_->set(http::field::content_type, "application/json");
    response_->keep_alive(keepAlive);
    response_->body() = std::move(reply.body);
    response_->prepare_payload();
    stream_.expires_after(server_.requestTime_);
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (ec) {
                          return;
                        }
                        self->response_.reset();
                        if (!keepAlive) {
                          return self->drain();
                        }
                        self->stream_.expires_after(self->server_.requestTime_);
                        self->readHeader();
                      });
  }

  void drain() {
    if (!drainBuffer_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(kDrainTime);
      buffer_.clear();
      buffer_.shrink_to_fit();
      drainBuffer_ = std::make_unique<std::array<char, 4096>>();
    }
    stream_.async_read_some(asio::buffer(*drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) {
                                self->drain();
                              }
                            });
  }

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool judged_ = false;
  bool closed_ = false;
};

void UploadReceiver::Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) {
    return;
  }
  if (ec) {
    // Out of descriptors (or memory): asking again at once would only fail
    // again, so make room where a connection can spare it and pause.
    if (ec == asio::error::no_descriptors ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      closeOneUnjudged();
    }
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](beast::error_code waited) {
      if (!waited) {
        accept();
      }
    });
    return;
  }
  beast::error_code ignored;
  // A reply leaves at once rather than after the client's delayed
  // acknowledgement: the drive waits for every reply.
  socket.set_option(tcp::no_delay(true), ignored);
  if (openConnections() >= cap_ && !closeOneUnjudged()) {
    // Every connection held has passed judgement: they are the engine's.
    socket.close(ignored);
  } else {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions_.push_back(session);
    session->start();
  }
  accept();
}

bool UploadReceiver::Server::closeOneUnjudged() {
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && !session->closed() && !session->judged()) {
      session->close();
      return true;
    }
  }
  return false;
}

size_t UploadReceiver::Server::openConnections() {
  sessions_.remove_if([](const std::weak_ptr<Session>& weak) { return weak.expired(); });
  return static_cast<size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const std::weak_ptr<Session>& weak) {
        auto session = weak.lock();
        return session && !session->closed();
      }));
}

UploadReceiver::UploadReceiver(std::filesystem::path databaseFile, std::string token)
    : UploadReceiver(std::move(databaseFile), std::move(token), Limits{}) {}

UploadReceiver::UploadReceiver(std::filesystem::path databaseFile, std::string token, Limits limits)
    : file_(std::move(databaseFile)),
      acceptance_(std::move(token), limits.bodyBytes),
      limits_(limits),
      database_(file_.string()) {}

UploadReceiver::~UploadReceiver() = default;

bool UploadReceiver::start(std::string& error) {
  {
    platform::MutexLock lock(mutex_);
    // Every post runs the same insert.
    database_.setShouldCacheStatements(true);
    if (!database_.open() ||
        !database_.executeStatements(
            "DROP TABLE IF EXISTS received;"
            "CREATE TABLE received (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, "
            "record TEXT NOT NULL)")) {
      error = "cannot open " + file_.string() + ": " + database_.lastErrorMessage();
      return false;
    }
  }
  auto server = std::make_unique<Server>(*this);
  if (!server->listen(error)) {
    return false;
  }
  server_ = std::move(server);
  server_->run();
  return true;
}

std::string UploadReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "/locations";
}

Answer UploadReceiver::store(const std::string& body) {
  UploadAcceptance::Outcome outcome = acceptance_.acceptBody(body);
  if (outcome.refusal) {
    return std::move(*outcome.refusal);
  }
  auto& records = outcome.records;
  platform::MutexLock lock(mutex_);
  if (!taking_) {
    return UploadAcceptance::error(503, "the run is ending");
  }
  if (records.size() > limits_.records - std::min(stored_, limits_.records)) {
    return UploadAcceptance::error(507, "the server holds as many records as one run keeps");
  }
  // Stored whole or not at all: the engine deletes what is answered 200 and
  // keeps what is not.
  platform::SqliteTransaction transaction(database_);
  bool stored = transaction.active();
  for (size_t at = 0; stored && at < records.size(); at += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, records.size() - at);
    platform::SqliteArguments arguments;
    arguments.reserve(2 * rows);
    for (size_t i = at; i < at + rows; ++i) {
      arguments.emplace_back(std::move(records[i].uuid));
      arguments.emplace_back(std::move(records[i].text));
    }
    stored = database_.executeUpdate(insertOf(rows), arguments);
  }
  if (!stored || !transaction.commit()) {
    return UploadAcceptance::error(500, "not stored: " + database_.lastErrorMessage());
  }
  stored_ += records.size();
  return {200, "{}"};
}

void UploadReceiver::stopTaking() {
  platform::MutexLock lock(mutex_);
  taking_ = false;
}

std::vector<UploadReceiver::Received> UploadReceiver::received(const std::function<bool()>& stop,
                                                               bool* cut) const {
  platform::MutexLock lock(mutex_);
  std::vector<Received> out;
  bool stopped = false;
  // Row by row: the texts are not all held at once beside their trees.
  platform::SqliteRows rows = database_.query("SELECT uuid, record FROM received ORDER BY id");
  while (rows.next()) {
    Received r;
    r.uuid = rows.stringForColumn("uuid");
    stopped = stopped || (stop && stop());
    if (!stopped) {
      r.record = platform::JsonReader::read(rows.stringForColumn("record"));
    }
    out.push_back(std::move(r));
  }
  if (cut != nullptr) {
    *cut = stopped;
  }
  return out;
}

}  // namespace velmora
