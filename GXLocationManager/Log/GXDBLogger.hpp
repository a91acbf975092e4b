#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/Log/BufferedDatabaseLogger.hpp"
#include "GXLocationManager/Log/GXDBLogEntry.hpp"
#include "GXLocationManager/Log/GXLogFormatter.hpp"
#include "GXLocationManager/Log/LogQuery.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace gx {

// The engine's log database, "log.sqlite" in the engine folder: table "logs"
// (context, level, message as rendered by the formatter, timestamp in seconds
// since 1970). Lines wait in a pending list until the buffering base saves
// them in one transaction, which the write-ahead journal (synchronous=FULL)
// makes durable at one fsync. Owned by `GXLog`.
//
// Without a folder or a database the logger still takes lines; saves drop
// them, `getLog` answers "" and `destroy` false. Database errors go to the
// platform console, never to the engine log, which would feed them back here.
//
// Threads: the hooks run on the logger's queue; `getLog`, `readLog` and
// `destroy` are safe from any thread. One lock gives the database to one
// thread at a time.
class GXDBLogger : public BufferedDatabaseLogger {
 public:
  static constexpr const char* kFileName = "log.sqlite";
  static constexpr const char* kBusyText = "getLog is busy with previous action.  Slow down!";

  // Makes `logDirectory` (0700, with intermediate folders) when missing and
  // opens the database in it. An empty folder, one that cannot be made or a
  // path that is a file leave the logger without database (see above).
  explicit GXDBLogger(std::optional<std::filesystem::path> logDirectory);
  ~GXDBLogger() override;

  const std::optional<std::filesystem::path>& logDirectory() const { return logDirectory_; }
  bool hasDatabase() const;

  // Saves the pending lines on the calling thread and answers the rows of
  // `query`, each as "yyyy-MM-dd HH:mm:ss.SSS" in the default time zone, a
  // blank, the stored line and a line break, rows separated by an empty line.
  // Never waits for a save or delete in progress: it answers `kBusyText`
  // instead. "" without database or rows. Sets `*cut` (when given) when a
  // termination stopped the read short, and leaves it alone otherwise.
  std::string getLog(LogQuery query, bool* cut = nullptr);
  // The same text, read on the logger's queue once the save in progress and
  // every line logged before the call are in: never the busy text. For the
  // log's export, which may wait.
  std::string readLog(LogQuery query, bool* cut = nullptr);
  // How many times `commitAndCloseWithin` was called: a read asked for
  // before one and answered after it may lack lines the process logged.
  uint64_t terminations() const { return terminations_.load(); }
  // Deletes every stored row and drops the pending lines too, on the logger's
  // queue, so nothing logged before the call comes back. False without
  // database or on a database error (reported on the console).
  bool destroy();
  // For a process that is ending: on the logger's queue, saves every line
  // handed over before the call, then checkpoints the database and leaves
  // its write-ahead journal, so that "log.sqlite" is whole on its own (see
  // `SqliteDatabase::closeWriteAheadLog`; a failure is reported on the
  // console) while later saves still work. A read under way (`getLog`,
  // `readLog`) stops at its next row and answers what it read so far, so
  // that neither waits behind it. Returns once done, or false after
  // `limitSeconds` of real time (the work still runs, and reads stop short
  // until it did). Safe from any thread but the logger's queue.
  bool commitAndCloseWithin(double limitSeconds);

  // The formatted table row of one entry's time, for the export's readers.
  static std::string formatTimestamp(double unixSeconds);

  // Test hook: runs inside every save while its transaction is open.
  void setSaveObserverForTesting(std::function<void()> observer);
  // Test hook: runs in every read with the database held, before each row
  // it takes (and once more before it ends), with the rows read so far.
  void setReadObserverForTesting(std::function<void(size_t rowsRead)> observer);

 protected:
  bool logMessage(const LogMessage& line) override;
  void saveEntries() override;
  void deleteOldEntries() override;
  void saveAndDeleteEntries() override;

 private:
  void validateLogDirectory();
  void openDatabase();
  // Each expects `databaseMutex_` held. `inTransaction`: a caller's
  // transaction is open, so the call neither begins nor commits one.
  bool saveLocked(bool inTransaction) REQUIRES(databaseMutex_);
  bool deleteLocked(bool inTransaction) REQUIRES(databaseMutex_);
  std::string readLocked(LogQuery& query, bool* cut) REQUIRES(databaseMutex_);
  // With a database; reports a failure on the console.
  bool closeWriteAheadLogLocked() REQUIRES(databaseMutex_);
  void reportError(const std::string& what) REQUIRES(databaseMutex_);

  std::optional<std::filesystem::path> logDirectory_;
  GXLogFormatter formatter_;

  platform::Mutex pendingMutex_;
  std::vector<GXDBLogEntry> pending_ GUARDED_BY(pendingMutex_);

  mutable platform::Mutex databaseMutex_;
  std::unique_ptr<platform::SqliteDatabase> database_ GUARDED_BY(databaseMutex_);
  std::function<void()> saveObserver_ GUARDED_BY(databaseMutex_);
  std::function<void(size_t)> readObserver_ GUARDED_BY(databaseMutex_);
  // Set while a termination's commit waits: reads stop at their next row.
  std::atomic<bool> readsCut_{false};
  std::atomic<uint64_t> terminations_{0};
};

}  // namespace gx
