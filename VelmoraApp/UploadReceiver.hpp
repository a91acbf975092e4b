#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velmora {

// The server the app uploads to when no --url is given: it listens on
// 127.0.0.1 (a free port) from `start` until destruction, takes every POST
// that carries the run's token, and keeps each location record of it, in
// arrival order, in the SQLite file it is given. A post without the token is
// answered 401 and kept nowhere. Owned by the drive runner; every operation
// is safe from any thread.
class UploadReceiver {
 public:
  // One location record as it arrived.
  struct Received {
    std::string uuid;
    platform::Dictionary record;
  };

  UploadReceiver(std::filesystem::path databaseFile, std::string token);
  // Stops listening and joins the server thread.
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
  // Posts answered (with any status).
  int64_t posts() const;

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  std::filesystem::path file_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable platform::SqliteDatabase database_;
  int64_t posts_ = 0;
};

}  // namespace velmora
