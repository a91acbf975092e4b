#include "tests/support/LocalHttpServer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// Request headers the library must not see, and where they wait meanwhile:
// without a Content-Type it reads every body raw into the request (it would
// otherwise parse multipart bodies away and refuse form-encoded ones over
// 8 KiB), and without an Accept-Encoding it compresses no reply.
constexpr std::string_view kStashPrefix = "X-LocalHttpServer-";
constexpr std::array<const char*, 2> kStashedHeaders = {"Content-Type", "Accept-Encoding"};

struct DirectoryCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A descriptor of our own, closed when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

LocalHttpServer::LocalHttpServer(int keepAliveSeconds)
    : server_(std::make_unique<httplib::Server>()) {
  // The packaged library leaves Nagle's algorithm on, which costs every
  // request on loopback tens of milliseconds; accepted sockets inherit the
  // option from the listening one.
  server_->set_socket_options([](socket_t sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  });
  server_->set_keep_alive_timeout(keepAliveSeconds);
  // The pre-routing hook runs before the body is read; the request it gets
  // is the library's own non-const object.
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    auto& headers = const_cast<httplib::Request&>(request).headers;
    for (const char* name : kStashedHeaders) {
      auto range = headers.equal_range(name);
      std::vector<std::string> values;
      for (auto it = range.first; it != range.second; ++it) {
        values.push_back(it->second);
      }
      headers.erase(range.first, range.second);
      for (std::string& value : values) {
        headers.emplace(std::string(kStashPrefix) + name, std::move(value));
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("LocalHttpServer: could not bind a port on 127.0.0.1");
  }
  auto listenEnded = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, listenEnded] {
    server_->listen_after_bind();
    listenEnded->store(true);
  });
  // The library's stop does nothing until its loop runs, so a server destroyed
  // at once would leave the thread in accept for ever. The library offers no
  // ready signal; its loop starts within microseconds.
  while (!server_->is_running() && !listenEnded->load()) {
    std::this_thread::yield();
  }
}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    holding_ = false;
    held_.clear();
  }
  changed_.notify_all();
  server_->stop();
  endConnections();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// The library holds the accepted sockets out of reach; they are the
// process's connected sockets whose local end is the server's port. Each is
// examined through a duplicate, so a descriptor number closed and reused
// meanwhile is never mistaken for another socket.
void LocalHttpServer::forEachConnection(int peerPort, const std::function<void(int fd)>& visit) {
  std::vector<int> descriptors;
  {
    std::unique_ptr<DIR, DirectoryCloser> dir(opendir("/proc/self/fd"));
    if (!dir) {
      return;
    }
    while (dirent* entry = readdir(dir.get())) {
      int fd = -1;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      auto [at, ec] = std::from_chars(entry->d_name, end, fd);
      if (ec == std::errc() && at == end && fd != dirfd(dir.get())) {
        descriptors.push_back(fd);
      }
    }
  }
  for (int fd : descriptors) {
    OwnedFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port_ &&
        ::getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        (peerPort == 0 || ntohs(peer.sin_port) == peerPort)) {
      visit(copy.get());
    }
  }
}

// Ending the read side wakes a worker waiting in keep-alive at once, and lets
// one still writing a reply finish it.
void LocalHttpServer::endConnections() {
  forEachConnection(0, [](int fd) { ::shutdown(fd, SHUT_RD); });
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::setDefaultReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultReply_ = std::move(reply);
}

void LocalHttpServer::setReply(const std::string& method, const std::string& path,
                               ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[{method, path}] = std::move(reply);
}

void LocalHttpServer::queueReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(reply));
}

void LocalHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LocalHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool LocalHttpServer::waitForRequests(size_t count, double limitSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(limitSeconds),
                             [&] { return requests_.size() >= count; });
}

void LocalHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void LocalHttpServer::holdReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

bool LocalHttpServer::releaseOne() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) {
      return false;
    }
    held_.pop_front();
  }
  changed_.notify_all();
  return true;
}

void LocalHttpServer::releaseAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    held_.clear();
  }
  changed_.notify_all();
}

size_t LocalHttpServer::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

bool LocalHttpServer::waitForHeld(size_t count, double limitSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(limitSeconds),
                             [&] { return held_.size() >= count; });
}

int LocalHttpServer::closedPort() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    throw std::runtime_error("LocalHttpServer: no socket for a closed port");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Bound but never listening: a connection is refused for as long as the
  // port is not handed out again, which the kernel avoids for a while.
  ::close(sock);
  if (port <= 0) {
    throw std::runtime_error("LocalHttpServer: could not find a closed port");
  }
  return port;
}

ScriptedReply LocalHttpServer::choose(const RecordedRequest& recorded) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  // Outside the lock: the hook may call back into the server.
  if (handler) {
    if (auto reply = handler(recorded)) {
      return *reply;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) {
    ScriptedReply reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  auto it = replies_.find({recorded.method, recorded.path});
  if (it != replies_.end()) {
    return it->second;
  }
  return defaultReply_;
}

void LocalHttpServer::serve(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    recorded.query = request.target.substr(mark + 1);
  }
  for (const auto& [name, value] : request.headers) {
    const bool stashed =
        name.size() > kStashPrefix.size() &&
        platform::HttpHeaders::sameName(name.substr(0, kStashPrefix.size()), kStashPrefix);
    recorded.headers.append(stashed ? name.substr(kStashPrefix.size()) : name, value);
  }
  recorded.body = request.body;
  recorded.remotePort = request.remote_port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
  }
  changed_.notify_all();

  ScriptedReply reply = choose(recorded);

  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reply.delaySeconds > 0.0) {
      changed_.wait_until(lock, deadlineAfter(reply.delaySeconds), [&] { return stopping_; });
    }
    if (holding_ && !stopping_) {
      const uint64_t ticket = nextTicket_++;
      held_.push_back(ticket);
      changed_.notify_all();
      changed_.wait(lock, [&] {
        return stopping_ || std::find(held_.begin(), held_.end(), ticket) == held_.end();
      });
    }
  }

  response.status = reply.status;
  std::string contentType = reply.contentType;
  for (const auto& [name, value] : reply.headers) {
    if (platform::HttpHeaders::sameName(name, "Content-Type")) {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }
  if (reply.dropConnection) {
    // A provider that gives up makes the library close the connection.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    response.set_chunked_content_provider(contentType,
                                          [body](size_t offset, httplib::DataSink& sink) {
                                            if (offset == 0 && body->size() > 1) {
                                              sink.write(body->data(), body->size() / 2);
                                              return true;
                                            }
                                            return false;
                                          });
  } else if (reply.truncateBody || reply.resetConnection) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const bool reset = reply.resetConnection;
    const int peerPort = request.remote_port;
    response.set_content_provider(
        body->size(), contentType,
        [this, body, reset, peerPort](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0 && body->size() > 1) {
            sink.write(body->data(), body->size() / 2);
          }
          if (reset) {
            // With a zero linger time the library's close of the socket
            // aborts the connection instead of ending it.
            forEachConnection(peerPort, [](int fd) {
              linger abort{1, 0};
              setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            });
          }
          return false;
        });
  } else if (reply.chunked) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    response.set_chunked_content_provider(
        contentType, [body](size_t offset, httplib::DataSink& sink) {
          constexpr size_t kChunk = 64 * 1024;
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  } else {
    response.set_content(reply.body, contentType);
  }
}

}  // namespace testsupport
