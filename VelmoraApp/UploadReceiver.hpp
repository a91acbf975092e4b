#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/UniqueFd.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace velmora {

// The server the app uploads to when no --url is given: it listens on
// 127.0.0.1 (a free port) from `start` until destruction, takes every POST
// that carries the run's token, and keeps each location record of it, in
// arrival order, in the SQLite file it is given. Owned by the drive runner;
// every operation is safe from any thread.
//
// It is reachable by anything on the machine, so it trusts no client: the
// token and the declared size are checked from the headers before any of the
// body is read (401 and 413, and the connection closed), a body nested
// deeper than the engine accepts anywhere is refused with 400, and a request
// whose headers and body have not all arrived within `Limits::requestSeconds`
// is dropped. One thread serves every connection without blocking on any of
// them, so slow clients cannot hold the engine's posts back.
class UploadReceiver {
 public:
  // One location record as it arrived.
  struct Received {
    std::string uuid;
    platform::Dictionary record;
  };

  struct Limits {
    // Real seconds a request may take to arrive whole, counted from its
    // first byte or from the end of the previous answer on the connection.
    double requestSeconds = 10;
    // Largest body taken: far above the engine's batches (about 1 KB a
    // record), far below what would strain the machine.
    size_t bodyBytes = size_t{64} << 20;
  };

  UploadReceiver(std::filesystem::path databaseFile, std::string token);
  UploadReceiver(std::filesystem::path databaseFile, std::string token, Limits limits);
  // Stops listening, closes every connection and joins the server thread.
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Opens the database (emptied: a run keeps what it received itself) and
  // starts listening. Answers false with `error` set when either fails.
  bool start(std::string& error);
  // "http://127.0.0.1:<port>/locations".
  std::string url() const;

  // Every record received, in arrival order.
  std::vector<Received> received() const;

 private:
  struct Connection {
    platform::UniqueFd fd;
    std::string input;
    std::string output;
    std::chrono::steady_clock::time_point deadline;
    bool closeAfterOutput = false;
    // "100 Continue" sent for the request in hand.
    bool continued = false;
    // The client sent its last byte.
    bool peerClosed = false;
    // Answered and shut for writing: what still comes is read and dropped
    // for a moment, so that the client gets the answer rather than a reset.
    bool draining = false;
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool close = false;
  };

  void serveConnections();
  void acceptConnections();
  // One turn of a connection; false when it is to be closed.
  bool serve(Connection& connection, short events);
  // Reads one buffer's worth; false when the connection broke.
  bool readFrom(Connection& connection);
  // Answers every request complete in the connection's input.
  void answerRequests(Connection& connection);
  // False when the connection broke.
  bool writeTo(Connection& connection);
  void queueReply(Connection& connection, const Reply& reply);
  Reply store(const std::string& body);

  std::filesystem::path file_;
  std::string token_;
  Limits limits_;
  platform::UniqueFd listener_;
  platform::UniqueFd wake_;
  std::list<Connection> connections_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable platform::SqliteDatabase database_;
};

}  // namespace velmora
