/*
 * Gives one SqliteDatabase serial access behind a mutex. Holder locks it and records the calling
 * thread in owner_ for the length of a callback, so refusedAsNested can spot a call back into the
 * queue from that same thread and refuse it rather than block on a mutex the thread already holds.
 * inDatabase, inTransaction and close each check for nesting first and then take a Holder around
 * their work. isOpen instead reuses the lock the thread already holds when it is called from
 * inside a callback.
 */
#include "Platform/Sqlite/SqliteQueue.hpp"

#include <fmt/format.h>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace platform {

// Holds the lock and marks the calling thread as its holder for the length
// of one callback, so a nested call from it is recognised; clears the mark
// before the lock goes.
class SCOPED_CAPABILITY SqliteQueue::Holder {
 public:
  Holder(Mutex& mutex, std::atomic<std::thread::id>& owner) ACQUIRE(mutex)
      : mutex_(mutex), owner_(owner) {
    // Locks before storing the owner, so owner_ only ever names a thread that holds the mutex.
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
  }
  ~Holder() RELEASE() {
    // Cleared before unlocking: clearing after would race with the next holder, which could store
    // its own id first and then have it wiped.
    owner_.store(std::thread::id());
    mutex_.unlock();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  Mutex& mutex_;
  std::atomic<std::thread::id>& owner_;
};

SqliteQueue::SqliteQueue(std::string path) : path_(std::move(path)), database_(path_) {
  if (!database_.open()) {
    Console::shared().print(fmt::format("SqliteQueue: unable to open database {}: code({}): {}",
                                        path_, database_.lastErrorCode(),
                                        database_.lastErrorMessage()));
  }
}

SqliteQueue::~SqliteQueue() = default;

bool SqliteQueue::refusedAsNested(const char* operation) const {
  // A default std::thread::id equals no running thread's id, so this matches only while this very
  // thread is inside a Holder.
  if (owner_.load() != std::this_thread::get_id()) {
    return false;
  }
  Console::shared().print(
      fmt::format("SqliteQueue: {} refused: called from inside a callback of the queue for {}",
                  operation, path_));
  return true;
}

bool SqliteQueue::isOpen() {
  // Nested: this thread already holds the lock, and taking it again would deadlock;
  // callerHoldsLock only tells the analysis so.
  if (owner_.load() == std::this_thread::get_id()) {
    callerHoldsLock();
    return database_.isOpen();
  }
  platform::MutexLock lock(mutex_);
  return database_.isOpen();
}

bool SqliteQueue::inDatabase(const std::function<void(SqliteDatabase&)>& work) {
  if (refusedAsNested("inDatabase")) {
    return false;
  }
  Holder holder(mutex_, owner_);
  work(database_);
  return true;
}

bool SqliteQueue::inTransaction(const std::function<void(SqliteDatabase&, bool& rollback)>& work) {
  if (refusedAsNested("inTransaction")) {
    return false;
  }
  Holder holder(mutex_, owner_);
  // If the transaction cannot begin, work never runs and the call answers false.
  if (!database_.beginTransaction()) {
    Console::shared().print(
        fmt::format("SqliteQueue: unable to begin a transaction on {}: code({}): {}", path_,
                    database_.lastErrorCode(), database_.lastErrorMessage()));
    return false;
  }
  bool rollback = false;
  try {
    work(database_, rollback);
  } catch (...) {
    if (database_.isInTransaction()) {
      database_.rollback();
    }
    throw;
  }
  // Work ended the transaction itself, so nothing is committed here and the flag alone decides the
  // answer: committing itself with rollback still false answers true.
  if (!database_.isInTransaction()) {
    return !rollback;
  }
  if (rollback) {
    database_.rollback();
    return false;
  }
  if (!database_.commit()) {
    Console::shared().print(fmt::format("SqliteQueue: unable to commit on {}: code({}): {}", path_,
                                        database_.lastErrorCode(), database_.lastErrorMessage()));
    // A failed commit leaves the transaction open, so it is rolled back here before answering
    // false.
    database_.rollback();
    return false;
  }
  return true;
}

void SqliteQueue::close() {
  if (refusedAsNested("close")) {
    return;
  }
  Holder holder(mutex_, owner_);
  database_.close();
}

}  // namespace platform
