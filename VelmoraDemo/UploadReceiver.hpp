#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "VelmoraDemo/UploadAcceptance.hpp"

namespace velmora {

// The server the app uploads to when no --url is given: it listens on
// 127.0.0.1 (a free port) from `start` until destruction, takes every POST
// that carries the run's token, and keeps each location record of it, in
// arrival order, in the SQLite file it is given. Owned by the drive runner;
// every operation is safe from any thread.
//
// It is reachable by anything on the machine, so it trusts no client: the
// token and the declared size are judged from the header before any of the
// body is read (401 and 413, and the connection closed), bodies are judged
// by `UploadAcceptance`, and a request whose header and body have not all
// arrived, or whose answer has not been taken, within
// `Limits::requestSeconds` is dropped. One I/O thread serves every
// connection without blocking on any of them, one answer in flight on each;
// bodies are parsed and stored on worker threads, so that neither slow
// clients nor large posts hold the engine's posts back. A fault inside one
// request answers 500 and closes its connection.
class UploadReceiver {
 public:
  // One location record as it arrived.
  struct Received {
    std::string uuid;
    platform::Dictionary record;
  };

  struct Limits {
    // Real seconds a request may take to arrive whole, counted from the
    // connection's start or from the end of the previous answer on it; and
    // seconds an answer may take to be taken.
    double requestSeconds = 10;
    // Largest body taken: far above the engine's batches (about 1 KB a
    // record), far below what would strain the machine.
    size_t bodyBytes = size_t{64} << 20;
    // Connections held at once; 0 takes half the process's descriptor limit
    // (RLIMIT_NOFILE), leaving the rest to the engine. At the cap the oldest
    // connection that has not yet sent a valid request header is closed for
    // a new one; when every one has, the new one is.
    size_t connections = 0;
    // Records one run's server keeps: a post that would take it past them
    // is answered 507 and kept by the engine. Far above a day of driving
    // (about 12,000), it bounds what the end of the run reads and writes.
    size_t records = 1'000'000;
  };

  UploadReceiver(std::filesystem::path databaseFile, std::string token);
  UploadReceiver(std::filesystem::path databaseFile, std::string token, Limits limits);
  // Stops listening, closes every connection and joins the server's threads.
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Opens the database (emptied: a run keeps what it received itself) and
  // starts listening. Answers false with `error` set when either fails.
  bool start(std::string& error);
  // "http://127.0.0.1:<port>/locations".
  std::string url() const;
  // From here on every post is answered 503 and nothing more is stored: a
  // post answered 200 is in what `received` reads afterwards. A post being
  // stored as this is called finishes first.
  void stopTaking();

  // Every record received, in arrival order, each read in time linear in
  // its text whatever its size. `stop` is asked between records: once it
  // answers true the records not yet read are left null (their uuids are
  // all there), and `cut` is set.
  std::vector<Received> received(const std::function<bool()>& stop = {}, bool* cut = nullptr) const;

 private:
  class Server;

  // Answers one body that passed its header's judgement: its records stored
  // in one transaction and 200, a refusal from `UploadAcceptance`, or 500
  // when the store failed (then nothing of it is kept). Safe from any
  // thread; the server calls it on a worker thread.
  UploadAcceptance::Answer store(const std::string& body);

  std::filesystem::path file_;
  UploadAcceptance acceptance_;
  Limits limits_;
  mutable platform::Mutex mutex_;
  mutable platform::SqliteDatabase database_ GUARDED_BY(mutex_);
  size_t stored_ GUARDED_BY(mutex_) = 0;
  bool taking_ GUARDED_BY(mutex_) = true;
  std::unique_ptr<Server> server_;
};

}  // namespace velmora
