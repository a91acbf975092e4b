// Whatever a client sends the app's receiving server, as one connection's
// bytes: it answers, stores only location records and closes, never
// crashes or hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/UniqueFd.hpp"
#include "VelmoraDemo/UploadReceiver.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace {

// The token the seeds carry.
constexpr const char* kToken = "fuzz-token";
// Real time the server has to answer and close; far beyond what a working
// server needs, far below libFuzzer's timeout.
constexpr auto kAnswerTime = std::chrono::seconds(20);

struct Target {
  Target() {
    velmora::UploadReceiver::Limits limits;
    limits.bodyBytes = 1 << 20;
    receiver = std::make_unique<velmora::UploadReceiver>(dir / "received.sqlite", kToken, limits);
    std::string error;
    if (!receiver->start(error)) {
      std::abort();
    }
    std::string url = receiver->url();
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  testsupport::TempDir dir;
  std::unique_ptr<velmora::UploadReceiver> receiver;
  int port = 0;
};

Target& target() {
  static auto* shared = new Target;
  return *shared;
}

// Waits for `events` on `fd` until `deadline`. libFuzzer's timeout alarm
// interrupts whatever the fuzzing thread is waiting in, every half timeout:
// such a wake is waited out, never taken for the server's silence.
short waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) {
      return p.revents;
    }
    if (ready == 0 || errno != EINTR) {
      std::abort();  // neither answered nor closed
    }
  }
}

bool tryAgain() {
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzzsupport::FuzzEnvironment::shared();
  Target& t = target();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(t.port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on by itself; its outcome is read once
    // the socket can be written.
    int failure = errno;
    if (failure == EINTR) {
      waitFor(fd.get(), POLLOUT, deadline);
      socklen_t length = sizeof failure;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        failure = errno;
      }
    }
    if (failure != 0) {
      std::abort();
    }
  }
  // The server may refuse early and stop reading: what it does not take is
  // dropped, and its answers are read as they come.
  size_t sent = 0;
  bool writing = true;
  for (;;) {
    const short ready =
        waitFor(fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), deadline);
    if ((ready & POLLOUT) != 0 && writing) {
      ssize_t n =
          sent < size ? send(fd.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
      sent += n > 0 ? static_cast<size_t>(n) : 0;
      if (sent >= size || (n < 0 && !tryAgain())) {
        shutdown(fd.get(), SHUT_WR);
        writing = false;
      }
    }
    if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && !tryAgain())) {
        break;
      }
    }
  }
  // What the body after the first header would store: only objects with
  // the string uuid they are stored under, from a body a strict reader
  // takes whole.
  const std::string text = fuzzsupport::FuzzEnvironment::text(data, size);
  const size_t headEnd = text.find("\r\n\r\n");
  const std::string body = headEnd == std::string::npos ? text : text.substr(headEnd + 4);
  const velmora::UploadAcceptance acceptance(kToken, 1 << 20);
  const auto records = acceptance.acceptBody(body).records;
  if (!records.empty() && !platform::Dictionary::accept(body)) {
    std::abort();
  }
  for (const auto& record : records) {
    platform::Dictionary parsed = platform::parseWithinNesting(record.text);
    if (!parsed.is_object() || parsed.value("uuid", platform::Dictionary()) != record.uuid) {
      std::abort();
    }
  }
  return 0;
}
