#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace platform {

// "Inside a callback of a database queue", as a capability the thread-safety
// analysis knows, so that lock order against the queues can be declared and
// checked: a lock held while a queue is called says ACQUIRED_BEFORE(
// platform::inSqliteQueue), and a callback, or a helper only callbacks call,
// says IN_SQLITE_QUEUE; taking that lock inside it then fails the check
// (-Wthread-safety-beta). The analysis cannot see a queue's own lock there:
// each queue has its own, taken inside `inDatabase` around a callback that
// runs through a std::function, and the analysis follows neither. One name
// stands for every queue, which is all that an order needs.
class CAPABILITY("mutex") SqliteQueueCallbacks {};
inline SqliteQueueCallbacks inSqliteQueue;

// Serial access to one database: every callback runs with the database to
// itself, one at a time, on the calling thread, and the call returns when it
// has run. A callback that calls back into the same queue on its thread is
// refused (reported on the platform console) instead of deadlocking. The
// owner (for the engine's stores, the process-wide database owner) keeps the
// queue for as long as it is used. Every operation is safe from any thread.
class SqliteQueue {
 public:
  // Opens (creating when missing) the database file at `path`; see
  // `isOpen()` for the outcome.
  explicit SqliteQueue(std::string path);
  ~SqliteQueue();
  SqliteQueue(const SqliteQueue&) = delete;
  SqliteQueue& operator=(const SqliteQueue&) = delete;

  const std::string& path() const { return path_; }
  // False when the file could not be opened; callbacks still run and their
  // statements fail.
  bool isOpen();

  // Runs `work` with exclusive access to the database. Answers true when it
  // ran; false, running nothing, when called from inside a callback of this
  // queue on the same thread.
  bool inDatabase(const std::function<void(SqliteDatabase&)>& work);

  // Runs `work` inside a transaction that commits unless `work` sets its
  // `rollback` flag (or ends the transaction itself). Answers true when the
  // transaction committed; false when it was rolled back, could not begin
  // (then `work` does not run), failed to commit (then it is rolled back), or
  // the call was nested and refused. A throwing `work` rolls back.
  bool inTransaction(const std::function<void(SqliteDatabase&, bool& rollback)>& work);

  // Closes the database; later callbacks see it closed. Nested calls are refused.
  void close();

 private:
  class Holder;

  // True, after saying so on the console, when the calling thread is inside
  // one of this queue's callbacks and so already holds the lock.
  bool refusedAsNested(const char* operation) const;
  // Tells the analysis what `owner_` showed: the caller holds the lock.
  void callerHoldsLock() const ASSERT_CAPABILITY(mutex_) {}

  const std::string path_;
  mutable platform::Mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  SqliteDatabase database_ GUARDED_BY(mutex_);
};

}  // namespace platform

#define IN_SQLITE_QUEUE REQUIRES(::platform::inSqliteQueue)
