#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Sqlite/SqliteRows.hpp"
#include "Platform/Sqlite/SqliteValue.hpp"

struct sqlite3;

namespace platform {

class SqliteStatement;

// One connection to one SQLite database file, owned by whoever made it (a
// store keeps it behind a `SqliteQueue`; the log keeps its own). Every value
// reaches SQL as a bound "?" argument. Each operation records its outcome in
// `lastErrorCode()` / `lastErrorMessage()` (0 and "not an error" on success);
// nothing throws. Not thread-safe by itself: one thread at a time, which
// `SqliteQueue` provides.
class SqliteDatabase {
 public:
  // Does not open: call `open()`. ":memory:" names a private in-memory database.
  explicit SqliteDatabase(std::string path);
  // Closes the connection if open.
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Opens the file for reading and writing, creating it when missing; the file
  // gets mode 0600 (also when it existed with another mode). The folder must
  // exist. Answers true when already open; false with the last error set when
  // the file cannot be opened.
  bool open();
  bool isOpen() const { return handle_ != nullptr; }
  // Switches the open file to a write-ahead journal with synchronous=FULL: a
  // committed transaction survives a power loss, at one fsync per commit
  // instead of the rollback journal's several. The journal mode stays in the
  // file; the "-wal" and "-shm" files beside it take the database file's
  // mode. False, with the last error set, when closed or when the file cannot
  // use it (an in-memory database, say).
  bool useWriteAheadLog();
  // The size the write-ahead journal is cut back to once a checkpoint has
  // emptied it: a reader that held the checkpoint back (a copy under way,
  // say) leaves the journal long, and without a limit it would keep that
  // size. A checkpoint runs whenever the journal grows past a quarter of it.
  static constexpr int64_t kJournalSizeLimitBytes = 4 * 1024 * 1024;
  // Checkpoints the whole write-ahead journal into the database file and
  // leaves the write-ahead mode, which removes the "-wal" and "-shm" files:
  // the file is then whole on its own, as a copy of it alone must be. The
  // connection stays usable (later commits use a rollback journal, still
  // synchronous=FULL) and the next `useWriteAheadLog` switches back. False,
  // with the last error set, when closed or when another connection has the
  // file open (it does not wait for that one).
  bool closeWriteAheadLog();
  // The files SQLite keeps beside the database at `path`: its journals and
  // the shared-memory index. Whoever removes or moves a database file takes
  // these with it, or a later open would replay a journal onto another file.
  static std::vector<std::string> companionFiles(const std::string& path);
  // Finalizes the cached statements and closes; harmless when closed.
  void close();

  // Runs one statement with `arguments` bound to its "?" in order. Answers true
  // when it ran without error, also when it touched no row. A statement that
  // yields rows runs to its first row only. False on an error, on a count of
  // arguments other than the statement's placeholders (SQLITE_RANGE), on more
  // than one statement in `sql` (see `executeStatements`) and when closed.
  bool executeUpdate(const std::string& sql, const SqliteArguments& arguments = {});

  // Runs a query and answers every row as a dictionary (see
  // `SqliteRows::rowDictionary`). On an error answers the rows read so far.
  std::vector<Dictionary> executeQuery(const std::string& sql,
                                       const SqliteArguments& arguments = {});

  // Prepares one query for stepping row by row. An invalid cursor (no rows)
  // on an error, including more than one statement in `sql`; the last error
  // says why.
  SqliteRows query(const std::string& sql, const SqliteArguments& arguments = {});

  // Runs several statements separated by ";", without arguments, stopping at
  // the first failure. Rows they yield are discarded. False on an error.
  bool executeStatements(const std::string& sql);

  // True when `table` has a column named `column` (letter case ignored);
  // false when it has not, when the table does not exist and on an error.
  bool columnExists(const std::string& table, const std::string& column);

  // The outcome of the latest operation: an SQLite result code (0 on success)
  // and its message.
  int lastErrorCode() const { return lastErrorCode_; }
  const std::string& lastErrorMessage() const { return lastErrorMessage_; }
  bool hadError() const { return lastErrorCode_ != 0; }

  // Rows changed by the latest INSERT, UPDATE or DELETE; 0 when closed.
  int changes() const;
  // The row id of the latest successful INSERT on this connection; 0 when none.
  int64_t lastInsertRowId() const;

  // With the cache on, each distinct SQL text is prepared once and reused.
  // Switching it off drops the cached statements. Off after construction.
  // The cache holds at most `kMaxCachedStatements`: statements whose text
  // carries its values (an id list, say) are never met again, and keeping
  // each of them would grow without end; the least recently used free one
  // makes room.
  void setShouldCacheStatements(bool cache);
  bool shouldCacheStatements() const { return cacheStatements_; }
  // The number of statements held in the cache.
  size_t cachedStatementCount() const { return cache_.size(); }
  static constexpr size_t kMaxCachedStatements = 128;

  // Explicit transactions. `beginTransaction` takes the write lock at once
  // (BEGIN IMMEDIATE), so a writer never fails half-way for another
  // connection's lock. Each answers false with the last error on failure
  // (beginning inside an open transaction fails).
  bool beginTransaction();
  bool commit();
  bool rollback();
  // True while a transaction is open on this connection.
  bool isInTransaction() const;

  // Named savepoints, which nest inside each other and inside a transaction.
  // The name is quoted as an identifier. Prefer `SqliteSavepoint`, which picks
  // unique names and undoes itself unless released.
  bool startSavepoint(const std::string& name);
  bool releaseSavepoint(const std::string& name);
  // Undoes the work since the savepoint; the savepoint stays open.
  bool rollbackToSavepoint(const std::string& name);
  // A name no other savepoint of this connection has been given.
  std::string makeSavepointName();

 private:
  friend class SqliteRows;

  // A prepared and bound statement (cached or not), or none with the error set.
  std::shared_ptr<SqliteStatement> prepare(const std::string& sql, const SqliteArguments& arguments,
                                           bool singleStatement);
  bool bind(SqliteStatement& statement, const SqliteArguments& arguments);
  // Gives a statement back after use: reset, and free again in the cache.
  void release(const std::shared_ptr<SqliteStatement>& statement);
  void setError(int code, std::string message);
  void setErrorFromHandle(int code);
  void clearError();

  const std::string path_;
  sqlite3* handle_ = nullptr;
  // Drops the least recently used free statement; false when none is free.
  bool evictLeastRecentlyUsed();

  struct CachedStatement {
    std::shared_ptr<SqliteStatement> statement;
    uint64_t lastUse = 0;
  };
  bool cacheStatements_ = false;
  std::unordered_map<std::string, CachedStatement> cache_;
  uint64_t useCounter_ = 0;
  int lastErrorCode_ = 0;
  std::string lastErrorMessage_ = "not an error";
  uint64_t savepointCounter_ = 0;
};

}  // namespace platform
