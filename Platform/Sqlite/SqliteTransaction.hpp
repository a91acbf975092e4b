#pragma once

namespace platform {

class SqliteDatabase;

// A transaction that lives as long as this object: begun on construction,
// rolled back on destruction unless committed. Borrows the database, which
// must outlive it. Use on the thread (and inside the queue callback) that
// holds the database.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& database);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // False when the transaction could not begin (the database's last error
  // says why); then commit and rollback do nothing and answer false.
  bool active() const { return active_; }
  // Each ends the transaction; false when it was not active or on an error.
  bool commit();
  bool rollback();

 private:
  SqliteDatabase& database_;
  bool active_ = false;
};

}  // namespace platform
