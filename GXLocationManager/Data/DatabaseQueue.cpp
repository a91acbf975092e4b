/*
 * Opens the engine's single SQLite queue and carries rows from legacy database files into the new
 * engine. `setDatabasePath` reads every legacy file first, builds and configures a new queue, then
 * swaps it and the read rows in under `mutex_` and closes any earlier queue outside the lock. The
 * legacy rows and their file paths stay together until `finishMigration` deletes the files and
 * drops the rows. `queue()` hands out shared copies, so a caller holding one keeps using that
 * queue object even after a later swap.
 */
#include "GXLocationManager/Data/DatabaseQueue.hpp"

#include <system_error>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/PrivateFile.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace gx {

DatabaseQueue& DatabaseQueue::sharedInstance() {
  return platform::LeakedSingleton<DatabaseQueue>::instance(
      [] { return std::unique_ptr<DatabaseQueue>(new DatabaseQueue()); });
}

void DatabaseQueue::resetForTesting() {
  DatabaseQueue& shared = sharedInstance();
  // The queue is moved out under the lock but closed after the lock is released, so threads
  // calling `queue()` are not blocked while it closes.
  std::shared_ptr<platform::SqliteQueue> old;
  {
    platform::MutexLock lock(shared.mutex_);
    old = std::move(shared.queue_);
    shared.migratedLocationRecords_.reset();
    shared.migratedFiles_.clear();
  }
  if (old) {
    old->close();
  }
}

void DatabaseQueue::setDatabasePath(const std::filesystem::path& folder) {
  auto& paths = platform::Paths::shared();
  std::vector<platform::Dictionary> rows;
  std::vector<std::filesystem::path> files;
  // Caches is read before Documents, so rows keep that order. A file whose read fails is not
  // recorded, so `finishMigration` leaves it on disk.
  for (const auto& dir : {paths.cachesDirectory(), paths.documentsDirectory()}) {
    std::filesystem::path legacy = dir / kLegacyFileName;
    std::error_code ec;
    if (!std::filesystem::exists(legacy, ec)) {
      continue;
    }
    if (auto read = migrateDatabase(legacy)) {
      rows.insert(rows.end(), read->begin(), read->end());
      files.push_back(legacy);
    }
  }

  std::filesystem::path file = folder / kDatabaseFileName;
  // A folder that cannot be created is only logged; the queue below is still opened on the file
  // path.
  if (!platform::PrivateFile::ensureFolder(folder)) {
    GXLogError("DatabaseQueue: cannot create the engine folder {}", folder.string());
  }
  paths.setFileProtection(folder, platform::Paths::FileProtection::None);
  paths.setFileProtection(file, platform::Paths::FileProtection::None);

  auto queue = std::make_shared<platform::SqliteQueue>(file.string());
  // Caching and the write-ahead journal are set on the queue before it is published, so no store
  // statement runs on an unconfigured connection.
  queue->inDatabase([](platform::SqliteDatabase& db) {
    db.setShouldCacheStatements(true);
    if (db.isOpen() && !db.useWriteAheadLog()) {
      GXLogError("DatabaseQueue: no write-ahead journal for {}: {}", db.path(),
                 db.lastErrorMessage());
    }
  });

  // Rows and files from this call replace any kept from an earlier call, even when this call read
  // none.
  std::shared_ptr<platform::SqliteQueue> old;
  {
    platform::MutexLock lock(mutex_);
    migratedLocationRecords_ = std::move(rows);
    migratedFiles_ = std::move(files);
    old = std::move(queue_);
    queue_ = std::move(queue);
  }
  if (old) {
    old->close();
  }
}

bool DatabaseQueue::closeWriteAheadLog() {
  std::shared_ptr<platform::SqliteQueue> database = queue();
  if (!database) {
    return false;
  }
  bool closed = false;
  database->inDatabase([&](platform::SqliteDatabase& db) {
    closed = db.closeWriteAheadLog();
    if (!closed) {
      GXLogError("DatabaseQueue: the write-ahead journal of {} stays: {}", db.path(),
                 db.lastErrorMessage());
    }
  });
  return closed;
}

// Opens its own connection rather than going through the queue. An empty `locations` table answers
// an empty list, not none, so its file is still recorded and later deleted.
std::optional<std::vector<platform::Dictionary>> DatabaseQueue::migrateDatabase(
    const std::filesystem::path& path) {
  GXLogTagged(Info, Notice, "Migrating database: {}", path.string());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  platform::SqliteDatabase db(path.string());
  if (!db.open()) {
    GXLogError("DatabaseQueue: cannot open {}: {}", path.string(), db.lastErrorMessage());
    return std::nullopt;
  }
  std::vector<platform::Dictionary> rows = db.executeQuery("SELECT * FROM locations");
  // The error is read before `close`, because closing could replace the last error.
  bool failed = db.hadError();
  if (failed) {
    GXLogError("DatabaseQueue: cannot read {}: {}", path.string(), db.lastErrorMessage());
  }
  db.close();
  if (failed) {
    return std::nullopt;
  }
  return rows;
}

bool DatabaseQueue::hasMigratedLocations() const {
  platform::MutexLock lock(mutex_);
  // Rows that were read but number zero answer false.
  return migratedLocationRecords_ && !migratedLocationRecords_->empty();
}

std::vector<platform::Dictionary> DatabaseQueue::getMigratedLocations() const {
  platform::MutexLock lock(mutex_);
  // Answers a copy, so callers never hold the guarded vector.
  return migratedLocationRecords_ ? *migratedLocationRecords_ : std::vector<platform::Dictionary>();
}

void DatabaseQueue::finishMigration() {
  std::vector<std::filesystem::path> files;
  {
    platform::MutexLock lock(mutex_);
    files = std::move(migratedFiles_);
    // Cleared explicitly because a moved-from vector is only left valid, not necessarily empty.
    migratedFiles_.clear();
    migratedLocationRecords_.reset();
  }
  // Deletion runs outside the lock. Removal errors are ignored through `ec`, and success is logged
  // even when nothing was kept.
  for (const auto& file : files) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    for (const auto& companion : platform::SqliteDatabase::companionFiles(file.string())) {
      std::filesystem::remove(companion, ec);
    }
  }
  GXLogTagged(Info, Ok, "Migration success");
}

std::shared_ptr<platform::SqliteQueue> DatabaseQueue::queue() const {
  platform::MutexLock lock(mutex_);
  return queue_;
}

}  // namespace gx
