#include "VelmoraDemo/UploadReceiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/UniqueFd.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::UniqueFd;
using velmora::UploadReceiver;

constexpr const char* kToken = "run-token";

int portOf(const UploadReceiver& receiver) {
  std::string url = receiver.url();
  size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

UniqueFd connectTo(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

bool sendAll(const UniqueFd& fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until a whole reply (headers and their Content-Length of body) has
// come, the server closed, or `limitSeconds` passed; the bound only keeps a
// broken server from hanging the test.
std::string readReply(const UniqueFd& fd, double limitSeconds = 30) {
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(limitSeconds * 1000));
  for (;;) {
    size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t at = reply.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
      if (reply.size() >= headEnd + 4 + length) {
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd.get(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      return reply;
    }
    char buffer[4096];
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      return reply;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
}

int statusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : -1;
}

// True once the server has closed the connection (within the bound).
bool closedByServer(const UniqueFd& fd, double limitSeconds = 30) {
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limitSeconds * 1000)) <= 0) {
    return false;
  }
  char buffer[256];
  while (recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  return recv(fd.get(), buffer, sizeof buffer, 0) <= 0;
}

std::string post(const std::string& body, const std::string& token = kToken,
                 const std::string& extraHeaders = "") {
  return "POST /locations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A batch of one record whose "extra" member nests `levels` levels in all
// (the batch object, its array and the record count three).
std::string nestedBatch(size_t levels) {
  std::string inner(levels - 3, '[');
  inner += std::string(levels - 3, ']');
  return "{\"location\":[{\"uuid\":\"deep\",\"extra\":" + inner + "}]}";
}

class UploadReceiverTest : public ::testing::Test {
 protected:
  void start(UploadReceiver::Limits limits = {}) {
    receiver_ = std::make_unique<UploadReceiver>(dir_ / "received.sqlite", kToken, limits);
    std::string error;
    ASSERT_TRUE(receiver_->start(error)) << error;
  }
  std::string exchange(const std::string& request) {
    UniqueFd fd = connectTo(portOf(*receiver_));
    EXPECT_TRUE(sendAll(fd, request));
    return readReply(fd);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<UploadReceiver> receiver_;
};

TEST_F(UploadReceiverTest, BodiesAreJudgedByTheirNestingAndSize) {
  UploadReceiver::Limits limits;
  limits.bodyBytes = 256 * 1024;
  start(limits);
  auto padded = [](std::string body, size_t size) {
    body.resize(size, ' ');
    return body;
  };
  const std::string record = "{\"location\":{\"uuid\":\"a\"}}";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"one record", post(record), 200},
      {"a batch", post("{\"location\":[{\"uuid\":\"b\"},{\"uuid\":\"c\"}]}"), 200},
      {"nested as deep as the engine takes", post(nestedBatch(100)), 200},
      {"one level deeper", post(nestedBatch(101)), 400},
      {"100,000 levels", post(nestedBatch(100000)), 400},
      {"not JSON", post("{\"location\":"), 400},
      {"no records", post("{\"other\":1}"), 400},
      {"exactly the largest body", post(padded("{\"location\":{\"uuid\":\"d\"}}", 256 * 1024)),
       200},
      {"one byte more", post(padded(record, 256 * 1024 + 1)), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusOf(exchange(c.request)), c.status) << c.name;
  }
  std::vector<std::string> uuids;
  for (const auto& r : receiver_->received()) {
    uuids.push_back(r.uuid);
  }
  EXPECT_EQ(uuids, (std::vector<std::string>{"a", "b", "c", "deep", "d"}));
}

TEST_F(UploadReceiverTest, TheTokenAndTheSizeAreJudgedBeforeTheBodyIsRead) {
  start();
  // Announced bodies far beyond anything taken, of which only the first
  // bytes ever come: the answer must come from the headers alone.
  const std::string huge = "Content-Length: 2147483648\r\n\r\n" + std::string(1000, '[');
  // A chunked body, which the server does not take, of which only the first
  // chunk's bytes come.
  const std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n80000000\r\n" + std::string(1000, '[');
  const std::string token = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // The token is judged first: one who has it not learns nothing of the
  // other rules.
  const std::vector<Case> cases = {
      {"no token", huge, 401},
      {"another token", "Authorization: Bearer guess\r\n" + huge, 401},
      {"the token, too large", token + huge, 413},
      {"chunked, no token", chunked, 401},
      {"chunked, another token", "Authorization: Bearer guess\r\n" + chunked, 401},
      {"chunked, the token", token + chunked, 411},
  };
  for (const auto& c : cases) {
    UniqueFd fd = connectTo(portOf(*receiver_));
    ASSERT_TRUE(sendAll(fd, "POST /locations HTTP/1.1\r\nHost: x\r\n" + c.headers));
    EXPECT_EQ(statusOf(readReply(fd)), c.status) << c.name;
    EXPECT_TRUE(closedByServer(fd)) << c.name;
  }
  EXPECT_TRUE(receiver_->received().empty());
}

TEST_F(UploadReceiverTest, SlowClientsAreDroppedAndDoNotHoldTheUploadsBack) {
  UploadReceiver::Limits limits;
  limits.requestSeconds = 2;
  start(limits);
  // More slow clients than a pool of serving threads would have, each
  // trickling its headers a byte at a time, for longer than a request may
  // take.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connectTo(portOf(*receiver_)));
    ASSERT_TRUE(sendAll(slow.back(), "POST /locations HTTP/1.1\r\nX"));
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !stop; ++round) {
      for (const auto& fd : slow) {
        send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Every post while they trickle is answered, each on a connection of its
  // own and on one kept alive.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusOf(exchange(post("{\"location\":{\"uuid\":\"u" + std::to_string(i) + "\"}}"))),
              200);
  }
  UniqueFd kept = connectTo(portOf(*receiver_));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sendAll(kept, post("{\"location\":{\"uuid\":\"k\"}}")));
    EXPECT_EQ(statusOf(readReply(kept)), 200);
  }
  for (const auto& fd : slow) {
    EXPECT_TRUE(closedByServer(fd));
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(receiver_->received().size(), 6u);
}

std::vector<std::string> uuidsOf(const UploadReceiver& receiver) {
  std::vector<std::string> uuids;
  for (const auto& r : receiver.received()) {
    uuids.push_back(r.uuid);
  }
  return uuids;
}

// `count` records of the smallest form, as a batch.
std::string batchOf(size_t count) {
  std::string body = "{\"location\":[";
  for (size_t i = 0; i < count; ++i) {
    body += i == 0 ? "{\"uuid\":\"x\"}" : ",{\"uuid\":\"x\"}";
  }
  return body + "]}";
}

TEST_F(UploadReceiverTest, WhatIsStoredIsALocationRecordOrNothing) {
  start();
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"{\"location\":{\"uuid\":1}}", 400},
      {"{\"location\":{\"uuid\":null}}", 400},
      {"{\"location\":{\"uuid\":{}}}", 400},
      {"{\"location\":{\"uuid\":[\"a\"]}}", 400},
      {"{\"location\":{\"uuid\":true}}", 400},
      {"{\"location\":{\"id\":\"no uuid\"}}", 400},
      {"{\"location\":5}", 400},
      {"{\"location\":[]}", 400},
      // One bad record refuses its whole batch.
      {"{\"location\":[{\"uuid\":\"lost\"},1]}", 400},
      {"[{\"uuid\":\"bare\"},{\"uuid\":\"array\"}]", 200},
      {"{\"location\":{\"uuid\":\"\"}}", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusOf(exchange(post(c.body))), c.status) << c.body;
  }
  EXPECT_EQ(uuidsOf(*receiver_), (std::vector<std::string>{"bare", "array", ""}));
}

TEST_F(UploadReceiverTest, ANumberNoDoubleHoldsRefusesItsPostAsTheStoredRecordsReaderWould) {
  start();
  struct Case {
    const char* number;
    int status;
  };
  // The largest double is taken; just above it rounds to infinity.
  const std::vector<Case> cases = {
      {"1.7976931348623157e308", 200},         {"1.7976931348623159e308", 400},
      {"-1.7976931348623159e308", 400},        {"1e400", 400},
      {"123456789012345678901234567890", 200}, {"4.9e-324", 200},
  };
  for (const auto& c : cases) {
    std::string body = std::string("{\"location\":{\"uuid\":\"") + c.number +
                       "\",\"odometer\":" + c.number + ",\"extras\":{\"v\":[" + c.number + "]}}}";
    EXPECT_EQ(statusOf(exchange(post(body))), c.status) << c.number;
  }
  std::vector<std::string> taken;
  for (const auto& r : receiver_->received()) {
    EXPECT_TRUE(r.record.is_object()) << r.uuid;
    taken.push_back(r.uuid);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"1.7976931348623157e308",
                                             "123456789012345678901234567890", "4.9e-324"}));
}

TEST_F(UploadReceiverTest, OnceTakingStopsEveryPostIsRefusedAndEvery200IsRead) {
  start();
  // One connection kept alive across the stop, as the engine's client keeps it.
  UniqueFd fd = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(fd, post("{\"location\":{\"uuid\":\"before\"}}")));
  EXPECT_EQ(statusOf(readReply(fd)), 200);
  receiver_->stopTaking();
  ASSERT_TRUE(sendAll(fd, post("{\"location\":{\"uuid\":\"after\"}}")));
  EXPECT_EQ(statusOf(readReply(fd)), 503);
  EXPECT_EQ(statusOf(exchange(post("{\"location\":{\"uuid\":\"new connection\"}}"))), 503);
  EXPECT_EQ(uuidsOf(*receiver_), std::vector<std::string>{"before"});
}

TEST_F(UploadReceiverTest, ARunsServerKeepsAtMostItsRecordsAndRefusesTheRestWhole) {
  UploadReceiver::Limits limits;
  limits.records = 3;
  start(limits);
  // Two, then one more to exactly the bound, then one past it.
  EXPECT_EQ(statusOf(exchange(post("[{\"uuid\":\"a\"},{\"uuid\":\"b\"}]"))), 200);
  EXPECT_EQ(statusOf(exchange(post("[{\"uuid\":\"c\"},{\"uuid\":\"d\"}]"))), 507);
  EXPECT_EQ(statusOf(exchange(post("[{\"uuid\":\"c\"}]"))), 200);
  EXPECT_EQ(statusOf(exchange(post("[{\"uuid\":\"e\"}]"))), 507);
  EXPECT_EQ(uuidsOf(*receiver_), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(UploadReceiverTest, APostCarriesAtMostAsManyRecordsAsTheEnginesLargestBatch) {
  UploadReceiver::Limits limits;
  limits.bodyBytes = 256 * 1024;
  start(limits);
  const size_t most = limits.bodyBytes / velmora::UploadAcceptance::kSmallestRecordBytes;
  EXPECT_EQ(statusOf(exchange(post(batchOf(most)))), 200);
  EXPECT_EQ(statusOf(exchange(post(batchOf(most + 1)))), 413);
  EXPECT_EQ(receiver_->received().size(), most);
}

TEST_F(UploadReceiverTest, AHugeBatchOfNonRecordsIsRefusedWithoutBeingStoredOneByOne) {
  start();
  std::string body = "{\"location\":[1";
  while (body.size() < (size_t{16} << 20)) {
    body += ",1";
  }
  body += "]}";
  UniqueFd fd = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(fd, post(body)));
  EXPECT_EQ(statusOf(readReply(fd, 60)), 413);
  EXPECT_TRUE(receiver_->received().empty());
}

TEST_F(UploadReceiverTest, AFailedInsertIsAnswered500AndNothingOfThePostIsKept) {
  start();
  // Another connection makes the store refuse one record of a batch, after
  // the records before it went in.
  platform::SqliteDatabase other((dir_ / "received.sqlite").string());
  ASSERT_TRUE(other.open());
  ASSERT_TRUE(
      other.executeStatements("CREATE TRIGGER refuse BEFORE INSERT ON received WHEN "
                              "NEW.uuid = 'refused' BEGIN SELECT RAISE(ABORT, 'full'); END"));
  const std::string batch =
      post("{\"location\":[{\"uuid\":\"a\"},{\"uuid\":\"refused\"},{\"uuid\":\"c\"}]}");
  EXPECT_EQ(statusOf(exchange(batch)), 500);
  EXPECT_TRUE(receiver_->received().empty());
  // Batches stored in several statements, refused in their last, and in
  // their first while every later one would succeed.
  auto batchRefusing = [](size_t at, std::vector<std::string>& uuids) {
    uuids.clear();
    std::string body = "{\"location\":[";
    for (size_t i = 0; i < 2000; ++i) {
      uuids.push_back(i == at ? "refused" : std::to_string(i));
      body += (i == 0 ? "{\"uuid\":\"" : ",{\"uuid\":\"") + uuids.back() + "\"}";
    }
    return body + "]}";
  };
  std::vector<std::string> many;
  EXPECT_EQ(statusOf(exchange(post(batchRefusing(10, many)))), 500);
  EXPECT_TRUE(receiver_->received().empty());
  std::string large = batchRefusing(1999, many);
  EXPECT_EQ(statusOf(exchange(post(large))), 500);
  EXPECT_TRUE(receiver_->received().empty());
  // The store is not left inside the failed transaction.
  ASSERT_TRUE(other.executeStatements("DROP TRIGGER refuse"));
  EXPECT_EQ(statusOf(exchange(batch)), 200);
  EXPECT_EQ(uuidsOf(*receiver_), (std::vector<std::string>{"a", "refused", "c"}));
  EXPECT_EQ(statusOf(exchange(post(large))), 200);
  many.insert(many.begin(), {"a", "refused", "c"});
  EXPECT_EQ(uuidsOf(*receiver_), many);
}

TEST_F(UploadReceiverTest, ARecordOfHundredsOfThousandsOfMembersIsReadBackWhole) {
  start();
  // 3.5 MB: reading it back into the insertion-ordered type, which compares
  // each new name with every earlier one, took minutes.
  std::string body = "{\"location\":{\"uuid\":\"wide\"";
  for (int i = 0; i < 300000; ++i) {
    body += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += "}}";
  UniqueFd fd = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(fd, post(body)));
  ASSERT_EQ(statusOf(readReply(fd, 60)), 200);
  std::vector<UploadReceiver::Received> all = receiver_->received();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].uuid, "wide");
  ASSERT_TRUE(all[0].record.is_object());
  EXPECT_EQ(all[0].record.size(), 300001u);
  EXPECT_EQ(all[0].record["m299999"], 299999);
  // Asked to stop, it reads no record, and says so; the uuids are all there.
  ASSERT_EQ(statusOf(exchange(post("{\"location\":{\"uuid\":\"small\"}}"))), 200);
  bool cut = false;
  all = receiver_->received([] { return true; }, &cut);
  EXPECT_TRUE(cut);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].uuid, "small");
  EXPECT_TRUE(all[0].record.is_null());
  receiver_->received({}, &cut);
  EXPECT_FALSE(cut);
}

TEST_F(UploadReceiverTest, AClientThatNeverReadsItsAnswersIsNoLongerRead) {
  start();
  UniqueFd fd = connectTo(portOf(*receiver_));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
  // Bad posts, each answered 400 on a connection kept alive, sent without a
  // reply ever being read: once the answers fill the socket's buffers, the
  // server must stop taking requests rather than pile answers up.
  std::string posts;
  for (int i = 0; i < 256; ++i) {
    posts += post("{}");
  }
  size_t sent = 0;
  bool stalled = false;
  while (!stalled && sent < (size_t{64} << 20)) {
    // Requests stay whole: each send goes on where the last one stopped.
    const size_t at = sent % posts.size();
    ssize_t n = send(fd.get(), posts.data() + at, posts.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    pollfd p{fd.get(), POLLOUT, 0};
    stalled = poll(&p, 1, 3000) == 0;
  }
  EXPECT_TRUE(stalled) << sent << " bytes taken";
}

TEST_F(UploadReceiverTest, AtTheCapConnectionsThatSentNoValidRequestAreClosedFirst) {
  UploadReceiver::Limits limits;
  limits.connections = 8;
  start(limits);
  UniqueFd kept = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(kept, post("{\"location\":{\"uuid\":\"k1\"}}")));
  ASSERT_EQ(statusOf(readReply(kept)), 200);
  // Connections that never send a byte, far more than the cap (and than a
  // fixed table of a few hundred).
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connectTo(portOf(*receiver_)));
  }
  EXPECT_EQ(statusOf(exchange(post("{\"location\":{\"uuid\":\"new\"}}"))), 200);
  ASSERT_TRUE(sendAll(kept, post("{\"location\":{\"uuid\":\"k2\"}}")));
  EXPECT_EQ(statusOf(readReply(kept)), 200);
  EXPECT_EQ(uuidsOf(*receiver_), (std::vector<std::string>{"k1", "new", "k2"}));
}

TEST_F(UploadReceiverTest, AHundredContinueIsAnsweredBeforeTheBody) {
  start();
  const std::string body = "{\"location\":{\"uuid\":\"late\"}}";
  std::string request = post(body, kToken, "Expect: 100-continue\r\n");
  UniqueFd fd = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(fd, request.substr(0, request.size() - body.size())));
  EXPECT_EQ(statusOf(readReply(fd)), 100);
  ASSERT_TRUE(sendAll(fd, body));
  EXPECT_EQ(statusOf(readReply(fd)), 200);
  EXPECT_EQ(uuidsOf(*receiver_), (std::vector<std::string>{"late"}));
}

// A descriptor limit under which exactly `free` more descriptors can be
// opened: descriptors take the lowest free number below the limit.
rlim_t limitLeaving(int free) {
  std::set<int> open;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      open.insert(std::stoi(entry->d_name));
    }
  }
  open.erase(dirfd(dir));
  closedir(dir);
  rlim_t limit = 0;
  while (static_cast<int>(limit) - static_cast<int>(std::distance(
                                       open.begin(), open.lower_bound(static_cast<int>(limit)))) <
         free) {
    ++limit;
  }
  return limit;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(UploadReceiverTest, OutOfDescriptorsTheServerPausesAcceptingAndThenGoesOn) {
  start();
  UniqueFd engine = connectTo(portOf(*receiver_));
  ASSERT_TRUE(sendAll(engine, post("{\"location\":{\"uuid\":\"before\"}}")));
  ASSERT_EQ(statusOf(readReply(engine)), 200);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for one more client socket only: the server cannot accept it.
  rlimit low = saved;
  low.rlim_cur = limitLeaving(1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  UniqueFd waiting = connectTo(portOf(*receiver_));
  const double cpuBefore = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpuUsed = cpuSeconds() - cpuBefore;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(waiting.valid());
  // Spinning on the failed accept would take most of a core for the two
  // seconds, however loaded the machine.
  EXPECT_LT(cpuUsed, 0.2);
  ASSERT_TRUE(sendAll(waiting, post("{\"location\":{\"uuid\":\"after\"}}")));
  EXPECT_EQ(statusOf(readReply(waiting)), 200);
  ASSERT_TRUE(sendAll(engine, post("{\"location\":{\"uuid\":\"kept\"}}")));
  EXPECT_EQ(statusOf(readReply(engine)), 200);
}

}  // namespace
