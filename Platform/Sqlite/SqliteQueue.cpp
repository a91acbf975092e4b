#include "Platform/Sqlite/SqliteQueue.hpp"

#include <fmt/format.h>

#include "Platform/Foundation/Console.hpp"

namespace platform {

namespace {

// Marks the calling thread as the holder for the length of one callback, so a
// nested call from it is recognised; clears the mark before the lock goes.
class Holder {
 public:
  Holder(std::atomic<std::thread::id>& owner, std::unique_lock<std::mutex>& lock)
      : owner_(owner), lock_(lock) {
    owner_.store(std::this_thread::get_id());
  }
  ~Holder() {
    owner_.store(std::thread::id());
    lock_.unlock();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  std::atomic<std::thread::id>& owner_;
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace

SqliteQueue::SqliteQueue(std::string path) : path_(std::move(path)), database_(path_) {
  if (!database_.open()) {
    Console::shared().print(fmt::format("SqliteQueue: unable to open database {}: code({}): {}",
                                        path_, database_.lastErrorCode(),
                                        database_.lastErrorMessage()));
  }
}

SqliteQueue::~SqliteQueue() = default;

bool SqliteQueue::enter(const char* operation, std::unique_lock<std::mutex>& lock) {
  if (owner_.load() == std::this_thread::get_id()) {
    Console::shared().print(
        fmt::format("SqliteQueue: {} refused: called from inside a callback of the queue for {}",
                    operation, path_));
    return false;
  }
  lock = std::unique_lock(mutex_);
  return true;
}

bool SqliteQueue::isOpen() {
  if (owner_.load() == std::this_thread::get_id()) {
    return database_.isOpen();
  }
  std::lock_guard lock(mutex_);
  return database_.isOpen();
}

bool SqliteQueue::inDatabase(const std::function<void(SqliteDatabase&)>& work) {
  std::unique_lock<std::mutex> lock;
  if (!enter("inDatabase", lock)) {
    return false;
  }
  Holder holder(owner_, lock);
  work(database_);
  return true;
}

bool SqliteQueue::inTransaction(const std::function<void(SqliteDatabase&, bool& rollback)>& work) {
  std::unique_lock<std::mutex> lock;
  if (!enter("inTransaction", lock)) {
    return false;
  }
  Holder holder(owner_, lock);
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
    database_.rollback();
    return false;
  }
  return true;
}

void SqliteQueue::close() {
  std::unique_lock<std::mutex> lock;
  if (!enter("close", lock)) {
    return;
  }
  Holder holder(owner_, lock);
  database_.close();
}

}  // namespace platform
