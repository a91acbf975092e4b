#pragma once

#include <string>

namespace platform {

class SqliteDatabase;

// A savepoint that lives as long as this object, under a name unique on its
// connection, so savepoints nest freely. Undoes its work and releases itself on
// destruction unless released. Borrows the database, which must outlive it.
// Use on the thread (and inside the queue callback) that holds the database.
class SqliteSavepoint {
 public:
  explicit SqliteSavepoint(SqliteDatabase& database);
  ~SqliteSavepoint();
  SqliteSavepoint(const SqliteSavepoint&) = delete;
  SqliteSavepoint& operator=(const SqliteSavepoint&) = delete;

  const std::string& name() const { return name_; }
  // False when the savepoint could not be started (the database's last error
  // says why); then release and rollback do nothing and answer false.
  bool active() const { return active_; }
  // Keeps the work since the savepoint (it commits with the enclosing
  // transaction, or at once outside one).
  bool release();
  // Undoes the work since the savepoint and ends it.
  bool rollback();

 private:
  SqliteDatabase& database_;
  std::string name_;
  bool active_ = false;
};

}  // namespace platform
