/*
 * Ties a savepoint to an object's lifetime: the constructor takes a fresh name from the database
 * and starts it, and release or rollback ends it at most once. Whatever is still active at
 * destruction is rolled back.
 */
#include "Platform/Sqlite/SqliteSavepoint.hpp"

#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace platform {

SqliteSavepoint::SqliteSavepoint(SqliteDatabase& database)
    : database_(database), name_(database.makeSavepointName()) {
  active_ = database_.startSavepoint(name_);
}

SqliteSavepoint::~SqliteSavepoint() {
  if (active_) {
    rollback();
  }
}

bool SqliteSavepoint::release() {
  if (!active_) {
    return false;
  }
  // Cleared before the call, so a failed release is not tried again by the destructor.
  active_ = false;
  return database_.releaseSavepoint(name_);
}

bool SqliteSavepoint::rollback() {
  if (!active_) {
    return false;
  }
  active_ = false;
  bool undone = database_.rollbackToSavepoint(name_);
  // Rolling back to a savepoint keeps it open; releasing it ends it.
  bool released = database_.releaseSavepoint(name_);
  return undone && released;
}

}  // namespace platform
