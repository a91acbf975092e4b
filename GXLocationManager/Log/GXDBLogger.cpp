/*
 * Keeps the engine's log lines in a SQLite table. The buffering base calls the four hooks on its
 * queue. logMessage formats each line into the pending list, and saves swap that list out and
 * insert it in one transaction, while deletes drop rows older than the maximum age. Two locks
 * split the work: pendingMutex_ guards only the list, so a line can be taken while an insert is
 * running, and databaseMutex_ gives the connection to one thread at a time. That thread may be a
 * hook, getLog on its caller's thread, or work posted by readLog, destroy and
 * commitAndCloseWithin. readsCut_ and terminations_ let a process that is ending cut reads short
 * and let readers find out.
 */
#include "GXLocationManager/Log/GXDBLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace gx {

namespace {

constexpr const char* kClassName = "GXDBLogger";
constexpr const char* kInsertLine =
    "INSERT INTO logs (context, level, message, timestamp) VALUES (?, ?, ?, ?)";

void console(const std::string& line) {
  platform::Console::shared().print(line);
}

}  // namespace

GXDBLogger::GXDBLogger(std::optional<std::filesystem::path> logDirectory)
    : BufferedDatabaseLogger("GXDBLogger"), logDirectory_(std::move(logDirectory)) {
  // Validation must come first: it may reset logDirectory_, and openDatabase then sees no folder
  // instead of trying a path that is unusable.
  validateLogDirectory();
  openDatabase();
}

GXDBLogger::~GXDBLogger() {
  // Called before this class's members go, because queued hooks still touch database_ and pending_
  // while stop runs what is queued.
  stop();
}

void GXDBLogger::validateLogDirectory() {
  if (!logDirectory_) {
    return;
  }
  const std::string path = logDirectory_->string();
  std::error_code error;
  // An error from exists() also counts as missing, so creation is tried and reports that error.
  if (!std::filesystem::exists(*logDirectory_, error)) {
    // create_directories answers false when it made nothing; the message shows the error code when
    // there is one, and otherwise "not created".
    if (!std::filesystem::create_directories(*logDirectory_, error) || error) {
      console(fmt::format("{}: {} - Unable to create logDirectory({}) due to error: {}", kClassName,
                          "validateLogDirectory", path,
                          error ? error.message() : std::string("not created")));
      // From here on every save drops its lines and getLog answers "", because openDatabase
      // returns early.
      logDirectory_.reset();
      return;
    }
    // The engine folder is private to the app.
    std::filesystem::permissions(*logDirectory_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  } else if (!std::filesystem::is_directory(*logDirectory_, error)) {
    console(fmt::format("{}: {} - logDirectory({}) is a file!", kClassName, "validateLogDirectory",
                        path));
    // An is_directory call that fails with an error also ends here, so the logger goes on without
    // a database.
    logDirectory_.reset();
  }
}

void GXDBLogger::openDatabase() {
  if (!logDirectory_) {
    return;
  }
  const auto file = *logDirectory_ / kFileName;
  // The connection is set up in a local and only published into database_ at the end, so database_
  // only ever holds a connection that opened.
  auto database = std::make_unique<platform::SqliteDatabase>(file.string());
  if (!database->open()) {
    console(fmt::format("{}: Failed opening database!", kClassName));
    // database_ stays null, so lines are still taken but every save drops them.
    return;
  }
  platform::Paths::shared().setFileProtection(*logDirectory_,
                                              platform::Paths::FileProtection::None);
  platform::Paths::shared().setFileProtection(file, platform::Paths::FileProtection::None);
  // Journal, table and index failures are only reported; the connection is kept either way.
  if (!database->useWriteAheadLog()) {
    console(fmt::format("{}: Error switching to a write-ahead journal: code({}): {}", kClassName,
                        database->lastErrorCode(), database->lastErrorMessage()));
  }
  if (!database->executeUpdate(
          "CREATE TABLE IF NOT EXISTS logs (context integer, level integer, message text, "
          "timestamp double)")) {
    console(fmt::format("{}: Error creating table: code({}): {}", kClassName,
                        database->lastErrorCode(), database->lastErrorMessage()));
  }
  if (!database->executeUpdate("CREATE INDEX IF NOT EXISTS timestamp ON logs (timestamp)")) {
    console(fmt::format("{}: Error creating index: code({}): {}", kClassName,
                        database->lastErrorCode(), database->lastErrorMessage()));
  }
  database->setShouldCacheStatements(true);
  // The lock guards only the publication; no other thread can reach database_ before this point.
  platform::MutexLock lock(databaseMutex_);
  database_ = std::move(database);
}

bool GXDBLogger::closeWriteAheadLogLocked() {
  if (database_->closeWriteAheadLog()) {
    return true;
  }
  console(fmt::format("{}: Error closing the write-ahead journal: code({}): {}", kClassName,
                      database_->lastErrorCode(), database_->lastErrorMessage()));
  // Callers here ignore the result; the console line is the only trace of a failure.
  return false;
}

bool GXDBLogger::commitAndCloseWithin(double limitSeconds) {
  // Cut first: whoever sees the count move finds the reads cut.
  readsCut_.store(true);
  terminations_.fetch_add(1);
  // The promise is shared because the queued task may run after this call has timed out and
  // returned.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // Posted rather than run inline: lines logged before the call are taken before the task runs, so
  // saveLocked finds them in pending_. Waiting is bounded by the future instead.
  runOnQueueLater([this, finished] {
    {
      platform::MutexLock lock(databaseMutex_);
      if (database_) {
        // With a transaction already open, saveLocked only inserts into it and leaves beginning
        // and committing alone.
        saveLocked(database_->isInTransaction());
        closeWriteAheadLogLocked();
      }
    }
    // Reads resume only after the close, even when the caller has already stopped waiting.
    readsCut_.store(false);
    finished->set_value();
  });
  // A negative limit becomes 0, so the wait only polls: for example, -1 answers true only if the
  // task has already run.
  return done.wait_for(std::chrono::duration<double>(std::max(limitSeconds, 0.0))) ==
         std::future_status::ready;
}

bool GXDBLogger::hasDatabase() const {
  platform::MutexLock lock(databaseMutex_);
  return database_ != nullptr;
}

bool GXDBLogger::logMessage(const LogMessage& line) {
  // The entry copies the line, then its message is replaced by the formatter's full rendering,
  // which is the text the table stores.
  TRAILKEEP_CHECK_ON_QUEUE(queue());
  GXDBLogEntry entry(line);
  entry.message = formatter_.formatLogMessage(line);
  platform::MutexLock lock(pendingMutex_);
  pending_.push_back(std::move(entry));
  // Always true, even without a database, so the base counts every line toward its save threshold.
  return true;
}

void GXDBLogger::saveEntries() {
  TRAILKEEP_CHECK_ON_QUEUE(queue());
  platform::MutexLock lock(databaseMutex_);
  saveLocked(false);
}

void GXDBLogger::deleteOldEntries() {
  TRAILKEEP_CHECK_ON_QUEUE(queue());
  platform::MutexLock lock(databaseMutex_);
  deleteLocked(false);
}

void GXDBLogger::saveAndDeleteEntries() {
  TRAILKEEP_CHECK_ON_QUEUE(queue());
  platform::MutexLock lock(databaseMutex_);
  // Without a database, saveLocked still empties pending_ so that dropped lines do not pile up.
  if (!database_) {
    saveLocked(false);
    return;
  }
  // The delete runs before the inserts in one transaction; the && chain stops at the first failure
  // and everything is rolled back. deleteLocked answers true at once when the maximum age is 0 or
  // less, so this is then just a save.
  bool ok = database_->beginTransaction();
  ok = ok && deleteLocked(true);
  ok = ok && saveLocked(true);
  ok = ok && database_->commit();
  if (!ok) {
    reportError("Error");
    // Checked first, since a failed begin leaves no transaction to roll back.
    if (database_->isInTransaction()) {
      database_->rollback();
    }
  }
}

bool GXDBLogger::saveLocked(bool inTransaction) {
  // The lines are swapped out under pendingMutex_ and inserted without it, so logMessage can keep
  // appending during a long insert. Once swapped out they are gone from pending_, and a failed
  // insert or rollback loses them.
  std::vector<GXDBLogEntry> entries;
  {
    platform::MutexLock lock(pendingMutex_);
    if (pending_.empty()) {
      return true;
    }
    entries.swap(pending_);
  }
  if (!database_) {
    // Without a database the swapped-out lines are dropped and the save counts as a success.
    return true;
  }
  if (!inTransaction && !database_->beginTransaction()) {
    reportError("Error inserting log entries");
    return false;
  }
  // The loop stops at the first failing insert. In its own transaction, the rollback below also
  // removes the rows inserted before it.
  bool ok = true;
  for (const auto& entry : entries) {
    if (!database_->executeUpdate(kInsertLine,
                                  {entry.context, entry.level, entry.message, entry.timestamp})) {
      ok = false;
      break;
    }
  }
  // Called whether or not the inserts succeeded.
  if (saveObserver_) {
    saveObserver_();
  }
  if (inTransaction) {
    // Inside a caller's transaction, reporting and commit or rollback are left to that caller.
    return ok;
  }
  if (!ok) {
    reportError("Error inserting log entries");
    database_->rollback();
    return false;
  }
  if (!database_->commit()) {
    reportError("Error inserting log entries");
    // A transaction left open would hold every later save and getLog back.
    database_->rollback();
    return false;
  }
  // Database errors above go to the console, but this success line goes to the engine log, which
  // feeds it back into this logger for a later save.
  GXLogVerbose("Log committed");
  return true;
}

bool GXDBLogger::deleteLocked(bool inTransaction) {
  // Read from the base's atomic at each delete, so a concurrent setMaxAge takes effect at the next
  // one.
  const double maxAge = this->maxAge();
  if (maxAge <= 0) {
    return true;
  }
  GXLogVerbose("maxAge: {}", static_cast<unsigned long>(maxAge));
  if (!database_) {
    return true;
  }
  // With now = 1,700,000,000 and maxAge = 86,400, oldest is 1,699,913,600, and only rows strictly
  // below it are deleted.
  const double oldest = platform::Clock::shared().now() - maxAge;
  bool ok = database_->executeUpdate("DELETE FROM logs WHERE timestamp < ?", {oldest});
  // Inside a caller's transaction the caller reports the failure, as saveAndDeleteEntries does.
  if (!ok && !inTransaction) {
    reportError("Error deleting log entries");
  }
  return ok;
}

void GXDBLogger::reportError(const std::string& what) {
  // Reads the last error from database_, so callers reach it only after checking that a database
  // exists.
  console(fmt::format("{}: {}: code({}): {}", kClassName, what, database_->lastErrorCode(),
                      database_->lastErrorMessage()));
}

std::string GXDBLogger::getLog(LogQuery query, bool* cut) {
  // try_lock so that a caller never blocks behind a save, delete or read on another thread.
  // adopt_lock then hands the held lock to MutexLock, which releases it on every return.
  if (!databaseMutex_.try_lock()) {
    return kBusyText;
  }
  platform::MutexLock lock(databaseMutex_, std::adopt_lock);
  if (!database_) {
    return "";
  }
  // Also the database's own state: a transaction left open elsewhere counts.
  if (database_->isInTransaction()) {
    return kBusyText;
  }
  // The save runs on this caller's thread under the same lock the hooks take, so pending lines
  // show up in this read. A failed save does not stop the read of what is already stored.
  saveLocked(false);
  return readLocked(query, cut);
}

std::string GXDBLogger::readLog(LogQuery query, bool* cut) {
  std::string text;
  // runOnQueue waits for queued work and blocks on databaseMutex_, which is why this path never
  // answers the busy text.
  runOnQueue([&] {
    platform::MutexLock lock(databaseMutex_);
    if (!database_) {
      return;
    }
    // Joins a transaction found open instead of beginning a second one, as commitAndCloseWithin
    // does.
    saveLocked(database_->isInTransaction());
    text = readLocked(query, cut);
  });
  return text;
}

std::string GXDBLogger::readLocked(LogQuery& query, bool* cut) {
  const std::string sql = query.render();
  auto rows = database_->query(sql, query.arguments());
  std::string text;
  bool first = true;
  // Before each row the observer runs, then the cut flag is checked, so a termination stops the
  // read at its next row. For two rows the observer sees 0, 1 and then 2 before the loop ends.
  for (size_t read = 0;; ++read) {
    if (readObserver_) {
      readObserver_(read);
    }
    if (readsCut_.load()) {
      if (cut) {
        *cut = true;
      }
      break;
    }
    if (!rows.next()) {
      break;
    }
    // A separator goes before every row but the first, and each row also ends with a line break.
    // Rows A and B give "tsA A\n\ntsB B\n": one empty line between rows.
    if (!first) {
      text += '\n';
    }
    first = false;
    text += formatTimestamp(rows.doubleForColumn("timestamp"));
    text += ' ';
    text += rows.stringForColumn("message");
    text += '\n';
  }
  return text;
}

bool GXDBLogger::destroy() {
  bool ok = false;
  // Runs on the queue under the database lock, so no save is halfway through. Queued hooks have
  // already run, and discardUnsaved is queue-only.
  runOnQueue([&] {
    platform::MutexLock lock(databaseMutex_);
    {
      platform::MutexLock pendingLock(pendingMutex_);
      // Pending lines and the base's unsaved count are dropped before the delete, so nothing
      // logged before the call is saved afterwards.
      pending_.clear();
    }
    discardUnsaved();
    // Without a database the pending lines are still cleared, but the answer stays false.
    if (!database_) {
      return;
    }
    ok = database_->executeUpdate("DELETE FROM logs");
    if (!ok) {
      reportError("Error deleting log entries");
    }
  });
  return ok;
}

std::string GXDBLogger::formatTimestamp(double unixSeconds) {
  if (!std::isfinite(unixSeconds)) {
    // NaN or infinity is printed as time 0.
    unixSeconds = 0;
  }
  // Milliseconds truncated, with the same guard against a product a hair
  // below the whole millisecond as the record timestamps.
  const auto totalMillis = static_cast<int64_t>(std::floor(unixSeconds * 1000.0 + 1e-6));
  // Floor division for negatives: -1.5 s gives totalMillis -1500, so seconds -1 and millis -500,
  // corrected to seconds -2 and millis 500. For 1.2345 s, floor(1234.5 + 1e-6) = 1234 gives 1 s
  // and 234 ms.
  int64_t seconds = totalMillis / 1000;
  int64_t millis = totalMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t clock = static_cast<time_t>(seconds);
  struct tm local {};
  // The POSIX reentrant form, which writes into a local struct, so concurrent callers do not share
  // a result buffer.
  localtime_r(&clock, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

void GXDBLogger::setSaveObserverForTesting(std::function<void()> observer) {
  // Set on the queue under the lock, so it never changes in the middle of a save. Capturing by
  // reference works because runOnQueue returns only after the work has run.
  runOnQueue([&] {
    platform::MutexLock lock(databaseMutex_);
    saveObserver_ = std::move(observer);
  });
}

void GXDBLogger::setReadObserverForTesting(std::function<void(size_t rowsRead)> observer) {
  // Only the lock is needed, because every read holds databaseMutex_; the call waits for any read
  // in progress.
  platform::MutexLock lock(databaseMutex_);
  readObserver_ = std::move(observer);
}

}  // namespace gx
