#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteQueue.hpp"

namespace gx {

// The process-wide owner of the engine's database file
// "gx_location_manager.sqlite" in the engine folder: it opens the file once,
// behind the serial database queue through which every statement of the
// location and geofence stores runs, with a write-ahead journal and
// synchronous=FULL (a committed insert survives a power loss, at one fsync
// per commit). It also reads, once, the rows of the
// "locations.db" files an older engine generation left in the Caches and
// Documents folders, and keeps them until the location store has imported
// them. One instance (`sharedInstance`), never destroyed; every operation is
// safe from any thread.
class DatabaseQueue {
 public:
  static constexpr const char* kDatabaseFileName = "gx_location_manager.sqlite";
  static constexpr const char* kLegacyFileName = "locations.db";

  static DatabaseQueue& sharedInstance();
  // Test helper playing a new process: closes the queue and forgets kept
  // legacy rows; the next `setDatabasePath` opens the same files afresh.
  static void resetForTesting();

  DatabaseQueue(const DatabaseQueue&) = delete;
  DatabaseQueue& operator=(const DatabaseQueue&) = delete;

  // Reads the legacy files, then opens the database file in `folder` (created
  // 0700 when missing; the file is 0600). Called once at start-up, before any
  // store is used. A file that cannot be opened leaves a queue whose
  // statements fail and log.
  void setDatabasePath(const std::filesystem::path& folder);

  // The rows of table `locations` in the legacy file at `path`; none when the
  // file cannot be opened or has no readable table.
  static std::optional<std::vector<platform::Dictionary>> migrateDatabase(
      const std::filesystem::path& path);

  // True when legacy rows are kept, at least one.
  bool hasMigratedLocations() const;
  std::vector<platform::Dictionary> getMigratedLocations() const;
  // Deletes the legacy files the kept rows were read from (with their
  // journals), and only those, then drops the rows. The location store calls it only once its
  // import has committed, so a failed import leaves the files for the next start.
  void finishMigration();

  // After the last insert of a process that is ending: checkpoints the
  // database and leaves its write-ahead journal, so that the file is whole
  // on its own (see `SqliteDatabase::closeWriteAheadLog`); later statements
  // still work. False, logged, when there is no queue or that fails.
  bool closeWriteAheadLog();

  // The database queue; null until `setDatabasePath`.
  std::shared_ptr<platform::SqliteQueue> queue() const;

 private:
  DatabaseQueue() = default;

  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::SqliteQueue> queue_ GUARDED_BY(mutex_);
  std::optional<std::vector<platform::Dictionary>> migratedLocationRecords_ GUARDED_BY(mutex_);
  std::vector<std::filesystem::path> migratedFiles_ GUARDED_BY(mutex_);
};

}  // namespace gx
