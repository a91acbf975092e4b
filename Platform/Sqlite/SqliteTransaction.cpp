#include "Platform/Sqlite/SqliteTransaction.hpp"

#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace platform {

SqliteTransaction::SqliteTransaction(SqliteDatabase& database)
    : database_(database), active_(database.beginTransaction()) {}

SqliteTransaction::~SqliteTransaction() {
  // Also covers a commit that failed: the transaction is still open then.
  if (active_ && database_.isInTransaction()) {
    database_.rollback();
  }
}

bool SqliteTransaction::commit() {
  if (!active_) {
    return false;
  }
  bool ok = database_.commit();
  if (ok) {
    active_ = false;
  }
  return ok;
}

bool SqliteTransaction::rollback() {
  if (!active_) {
    return false;
  }
  active_ = false;
  return database_.rollback();
}

}  // namespace platform
