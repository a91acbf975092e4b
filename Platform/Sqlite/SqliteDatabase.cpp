#include "Platform/Sqlite/SqliteDatabase.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Platform/Sqlite/SqliteStatement.hpp"

namespace platform {

namespace {

// Lets a busy file (another connection writing) wait briefly instead of
// failing the statement at once.
constexpr int kBusyTimeoutMilliseconds = 2000;

// A quarter of the journal's size limit, in pages of the default size.
constexpr int64_t kCheckpointPages = SqliteDatabase::kJournalSizeLimitBytes / 4 / 4096;

bool isFilePath(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Brings an existing regular file to 0600; a symbolic link is left alone.
void restrictExistingFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) != 0600) {
    ::fchmod(fd, 0600);
  }
  ::close(fd);
}

// SQLite creates files with the process umask's view of 0644; a database holds
// the user's locations, so it is created 0600, and an existing one is brought
// to 0600. SQLite gives the journals it creates the database file's mode; a
// journal left by an earlier run is brought to 0600 as well.
void prepareFileMode(const std::string& path) {
  for (const char* suffix : kCompanionSuffixes) {
    restrictExistingFile(path + suffix);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) {
    return;  // The open below reports the failure.
  }
  restrictExistingFile(path);
}

std::string quotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::string path) : path_(std::move(path)) {}

SqliteDatabase::~SqliteDatabase() {
  close();
}

bool SqliteDatabase::open() {
  if (handle_ != nullptr) {
    clearError();
    return true;
  }
  if (isFilePath(path_)) {
    prepareFileMode(path_);
  }
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (path_.rfind("file:", 0) == 0) {
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(path_.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    setError(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return false;
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
  handle_ = handle;
  clearError();
  return true;
}

bool SqliteDatabase::useWriteAheadLog() {
  std::vector<Dictionary> rows = executeQuery("PRAGMA journal_mode=WAL");
  if (hadError()) {
    return false;
  }
  const bool wal = rows.size() == 1 && rows.front().value("journal_mode", "") == "wal";
  if (!wal) {
    setError(SQLITE_ERROR, "the database cannot use a write-ahead journal");
    return false;
  }
  // FULL rather than WAL's usual NORMAL: NORMAL may lose the last commits on
  // a power loss, and a stored fix is never given up once stored.
  if (!executeUpdate("PRAGMA synchronous=FULL")) {
    return false;
  }
  return executeUpdate(fmt::format("PRAGMA journal_size_limit={}", kJournalSizeLimitBytes)) &&
         executeUpdate(fmt::format("PRAGMA wal_autocheckpoint={}", kCheckpointPages));
}

bool SqliteDatabase::closeWriteAheadLog() {
  if (handle_ == nullptr) {
    setError(SQLITE_MISUSE, "the database is closed");
    return false;
  }
  // Leaving the mode needs the file to itself; another connection is not
  // waited for, as a process that is ending cannot wait.
  sqlite3_busy_timeout(handle_, 0);
  std::vector<Dictionary> rows = executeQuery("PRAGMA journal_mode=DELETE");
  sqlite3_busy_timeout(handle_, kBusyTimeoutMilliseconds);
  if (hadError()) {
    return false;
  }
  if (rows.size() != 1 || rows.front().value("journal_mode", "") != "delete") {
    setError(SQLITE_BUSY, "another connection holds the write-ahead journal");
    return false;
  }
  return true;
}

std::vector<std::string> SqliteDatabase::companionFiles(const std::string& path) {
  std::vector<std::string> files;
  for (const char* suffix : kCompanionSuffixes) {
    files.push_back(path + suffix);
  }
  return files;
}

void SqliteDatabase::close() {
  cache_.clear();
  if (handle_ != nullptr) {
    // close_v2 waits for statements a live cursor still holds instead of
    // failing; they are finalized when the cursor lets go.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

void SqliteDatabase::setError(int code, std::string message) {
  lastErrorCode_ = code;
  lastErrorMessage_ = std::move(message);
}

void SqliteDatabase::setErrorFromHandle(int code) {
  setError(code, handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(code));
}

void SqliteDatabase::clearError() {
  lastErrorCode_ = SQLITE_OK;
  lastErrorMessage_ = "not an error";
}

std::shared_ptr<SqliteStatement> SqliteDatabase::prepare(const std::string& sql,
                                                         const SqliteArguments& arguments,
                                                         bool singleStatement) {
  if (handle_ == nullptr) {
    setError(SQLITE_MISUSE, "database is not open");
    return nullptr;
  }
  std::shared_ptr<SqliteStatement> statement;
  bool cacheIt = false;
  if (cacheStatements_) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
      cacheIt = true;
    } else if (!found->second.statement->inUse()) {
      statement = found->second.statement;
      found->second.lastUse = ++useCounter_;
    }
  }
  if (!statement) {
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &handle, &tail);
    if (rc != SQLITE_OK) {
      setErrorFromHandle(rc);
      sqlite3_finalize(handle);
      return nullptr;
    }
    if (handle == nullptr) {
      setError(SQLITE_MISUSE, "no statement in SQL");
      return nullptr;
    }
    statement = std::make_shared<SqliteStatement>(handle, sql);
    if (singleStatement && tail != nullptr && *tail != '\0') {
      // Anything after the first statement other than blanks and comments
      // would be silently skipped; refuse it instead.
      sqlite3_stmt* rest = nullptr;
      int restRc = sqlite3_prepare_v2(handle_, tail, -1, &rest, nullptr);
      sqlite3_finalize(rest);
      if (restRc != SQLITE_OK || rest != nullptr) {
        setError(SQLITE_MISUSE, "more than one statement in SQL; use executeStatements");
        return nullptr;
      }
    }
    if (cacheIt) {
      while (cache_.size() >= kMaxCachedStatements && evictLeastRecentlyUsed()) {
      }
      cache_.emplace(sql, CachedStatement{statement, ++useCounter_});
    }
  }
  statement->setInUse(true);
  if (!bind(*statement, arguments)) {
    release(statement);
    return nullptr;
  }
  return statement;
}

bool SqliteDatabase::evictLeastRecentlyUsed() {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (!it->second.statement->inUse() &&
        (oldest == cache_.end() || it->second.lastUse < oldest->second.lastUse)) {
      oldest = it;
    }
  }
  // With every cached statement in use by open cursors the cache grows past
  // its bound until some are free again.
  if (oldest == cache_.end()) {
    return false;
  }
  cache_.erase(oldest);
  return true;
}

bool SqliteDatabase::bind(SqliteStatement& statement, const SqliteArguments& arguments) {
  sqlite3_stmt* handle = statement.handle();
  int count = sqlite3_bind_parameter_count(handle);
  // A count that differs either way means the caller's SQL and arguments
  // drifted apart: an extra argument would otherwise be dropped unseen.
  if (arguments.size() != static_cast<size_t>(count)) {
    setError(SQLITE_RANGE, fmt::format("statement has {} placeholders but {} arguments were given",
                                       count, arguments.size()));
    return false;
  }
  for (int index = 1; index <= count; ++index) {
    const SqliteValue::Storage& value = arguments[static_cast<size_t>(index - 1)].storage();
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(handle, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(handle, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(handle, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(handle, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, SqliteBytes>) {
            // An empty vector may have no data pointer, which would bind NULL.
            if (v.empty()) {
              return sqlite3_bind_zeroblob(handle, index, 0);
            }
            return sqlite3_bind_blob64(handle, index, v.data(), v.size(), SQLITE_TRANSIENT);
          } else {
            return sqlite3_bind_int64(handle, index, v ? 1 : 0);
          }
        },
        value);
    if (rc != SQLITE_OK) {
      setErrorFromHandle(rc);
      return false;
    }
  }
  return true;
}

void SqliteDatabase::release(const std::shared_ptr<SqliteStatement>& statement) {
  statement->reset();
  statement->setInUse(false);
}

bool SqliteDatabase::executeUpdate(const std::string& sql, const SqliteArguments& arguments) {
  auto statement = prepare(sql, arguments, true);
  if (!statement) {
    return false;
  }
  int rc = sqlite3_step(statement->handle());
  bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (ok) {
    clearError();
  } else {
    setErrorFromHandle(rc);
  }
  release(statement);
  return ok;
}

SqliteRows SqliteDatabase::query(const std::string& sql, const SqliteArguments& arguments) {
  auto statement = prepare(sql, arguments, true);
  if (!statement) {
    return SqliteRows();
  }
  clearError();
  return SqliteRows(this, std::move(statement));
}

std::vector<Dictionary> SqliteDatabase::executeQuery(const std::string& sql,
                                                     const SqliteArguments& arguments) {
  std::vector<Dictionary> rows;
  SqliteRows cursor = query(sql, arguments);
  while (cursor.next()) {
    rows.push_back(cursor.rowDictionary());
  }
  return rows;
}

bool SqliteDatabase::executeStatements(const std::string& sql) {
  if (handle_ == nullptr) {
    setError(SQLITE_MISUSE, "database is not open");
    return false;
  }
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    clearError();
  } else {
    setError(rc, message ? message : sqlite3_errstr(rc));
  }
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

bool SqliteDatabase::columnExists(const std::string& table, const std::string& column) {
  SqliteRows rows =
      query("SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = lower(?)", {table, column});
  return rows.next();
}

int SqliteDatabase::changes() const {
  return handle_ ? sqlite3_changes(handle_) : 0;
}

int64_t SqliteDatabase::lastInsertRowId() const {
  return handle_ ? sqlite3_last_insert_rowid(handle_) : 0;
}

void SqliteDatabase::setShouldCacheStatements(bool cache) {
  cacheStatements_ = cache;
  if (!cache) {
    cache_.clear();
  }
}

bool SqliteDatabase::beginTransaction() {
  return executeUpdate("BEGIN IMMEDIATE TRANSACTION");
}

bool SqliteDatabase::commit() {
  return executeUpdate("COMMIT TRANSACTION");
}

bool SqliteDatabase::rollback() {
  return executeUpdate("ROLLBACK TRANSACTION");
}

bool SqliteDatabase::isInTransaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

bool SqliteDatabase::startSavepoint(const std::string& name) {
  return executeUpdate("SAVEPOINT " + quotedIdentifier(name));
}

bool SqliteDatabase::releaseSavepoint(const std::string& name) {
  return executeUpdate("RELEASE SAVEPOINT " + quotedIdentifier(name));
}

bool SqliteDatabase::rollbackToSavepoint(const std::string& name) {
  return executeUpdate("ROLLBACK TRANSACTION TO SAVEPOINT " + quotedIdentifier(name));
}

std::string SqliteDatabase::makeSavepointName() {
  return "trailkeep_savepoint_" + std::to_string(++savepointCounter_);
}

}  // namespace platform
