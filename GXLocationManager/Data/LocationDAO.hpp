#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sqlite/SqliteQueue.hpp"

namespace gx {

class GXLocation;

// Keeps the engine's stored locations in table "locations" of
// "gx_location_manager.sqlite" until an upload has delivered them, the script
// takes or deletes them, or a count or age limit removes them. Rows handed to
// an upload are locked so that two uploads never take the same row; a new
// process unlocks what an unfinished upload left locked.
//
// Rows are dictionaries: "id", "uuid", "encrypted", "data" (the stored JSON
// bytes) and "location" (the decoded JSON). A row whose data is missing or
// no longer decodes is deleted when met and never handed out.
//
// One instance (`sharedInstance`), never destroyed. Safe from any thread:
// every statement runs on the database queue of `DatabaseQueue`, and each
// operation returns once its statements have run. Without a database queue
// (before `DatabaseQueue::setDatabasePath`) every operation does nothing and
// answers false, none, 0 or an empty list. Failures are logged and answered
// that way too; nothing throws.
class LocationDAO {
 public:
  using Row = platform::Dictionary;
  // Given the record about to be stored, answers the dictionary to store in
  // its place, or none to store nothing.
  using BeforeInsertBlock = std::function<std::optional<platform::Dictionary>(const GXLocation&)>;
  // Told of every row the store was asked to insert: its uuid, whether the
  // insert committed, and the store's reason when it did not.
  using InsertObserver =
      std::function<void(const std::string& uuid, bool stored, const std::string& reason)>;
  // Why rows leave the store: an upload's 2xx reply took them, or anything
  // else did (the age or count limit, the script, a row that no longer
  // decodes).
  enum class Removal { Undelivered, Delivered };
  // Told of the rows each deletion took: their uuids ("" for a row without
  // one) and why they went.
  using RemovalObserver = std::function<void(const std::vector<std::string>& uuids, Removal why)>;

  static constexpr const char* kClassName = "LocationDAO";

  static LocationDAO& sharedInstance();
  // Test helper playing a new process: the next use creates and migrates the
  // schema, imports kept legacy rows and unlocks every row again.
  static void resetForTesting();

  LocationDAO(const LocationDAO&) = delete;
  LocationDAO& operator=(const LocationDAO&) = delete;

  // Every row, in the configured order ("DESC" in any case: newest first;
  // anything else oldest first).
  std::vector<Row> all();
  // Locks and answers up to `limit` unlocked rows in the configured order;
  // `limit` <= 0 takes them all. Read and lock are one queue call, so two
  // callers never share a row. Without `decode` the rows carry no
  // "location": their data is only checked to read, for a caller that sends
  // the stored bytes as they are.
  std::vector<Row> allWithLocking(int64_t limit, bool decode = true);
  // Deletes the `delivered` rows (by their "id") and answers
  // `allWithLocking(limit, decode)`, in one transaction when `limit` > 0.
  std::vector<Row> destroyAllAndLockNext(const std::vector<Row>& delivered, int64_t limit,
                                         bool decode);
  // Locks and answers the first unlocked row ("id", "uuid", "location"). An
  // undecodable row met on the way is deleted and the next one taken, so an
  // empty answer means there is nothing left to upload.
  std::optional<Row> first();

  // Stores `location` as its JSON form, or as what the before-insert block
  // answers in its place, then trims to the configured maxRecordsToPersist
  // (when it is 0 or more). False when nothing was stored: the block answered
  // none (no error), the JSON could not be made (`error` set when the
  // template failed or the block's answer holds a number JSON cannot carry
  // or nests deeper than `platform::kMaxNesting`) or the insert failed.
  bool create(const GXLocation& location, platform::Error* error = nullptr);
  // Stores a copy of `dictionary` with a fresh "uuid" and fix time
  // `timestamp` (seconds since 1970), then trims to `maxRecords` when it is 0
  // or more. Answers the uuid, or none on failure (also for a dictionary
  // nested deeper than `platform::kMaxNesting`, which is never copied).
  std::optional<std::string> persist(const platform::Dictionary& dictionary, double timestamp,
                                     int64_t maxRecords);

  // The number of rows, locked ones included; 0 on failure, with `error`
  // set when given, so that an empty store and one that cannot be counted
  // differ.
  int64_t getCount(platform::Error* error = nullptr);
  // Keeps the `count` rows with the highest ids and deletes the rest.
  bool shrink(int64_t count);
  bool clear();
  // Deletes every row whose fix time lies more than `days` days before the
  // current second. A negative count purges nothing. Locked rows go too.
  bool purge(int64_t days);
  // `why` is `Delivered` only for rows an upload's 2xx reply took.
  bool destroy(int64_t id, Removal why = Removal::Undelivered);
  bool destroyByUuid(const std::string& uuid);
  // Deletes the given rows (by their "id") in one statement.
  bool destroyAll(const std::vector<Row>& rows, Removal why = Removal::Undelivered);
  bool unlock(int64_t id);
  // Unlocks every row.
  bool unlock();
  bool unlockAll(const std::vector<Row>& rows);

  // Adds "location" to each row that decodes (when `decode`; otherwise only
  // checks that it would); deletes the others and leaves them out.
  std::vector<Row> inflate(std::vector<Row> rows, bool decode = true);
  // Reads stored bytes as JSON (within the nesting bound every stored record
  // keeps); none (logged) for none or unreadable bytes.
  static std::optional<platform::Dictionary> decodeJSON(std::optional<std::string_view> bytes);
  // A row's "data" bytes in place, or none.
  static std::optional<std::string_view> dataOf(const Row& row);

  // The engine facade's before-insert hook; empty for none.
  void setBeforeInsertBlock(BeforeInsertBlock block);
  // The host's watch on inserts, kept across `resetForTesting` (it belongs
  // to the process, not to the engine); empty for none. Called on the
  // database queue's thread, so it must not call back into the store.
  void setInsertObserver(InsertObserver observer);
  // The host's watch on deletions, kept as the insert observer is and called
  // on the same thread; empty for none.
  void setRemovalObserver(RemovalObserver observer);
  // When `purge` last deleted rows (seconds since 1970), 0 when never.
  double queueLastPurgedAt() const;

 private:
  LocationDAO() = default;

  // The queue with the schema ready on it, or null without a database.
  std::shared_ptr<platform::SqliteQueue> ready();
  void createSchema(platform::SqliteQueue& queue);
  void importLegacyRows(platform::SqliteQueue& queue);
  bool insert(const std::string& uuid, double timestamp, const std::string& json);
  // Runs one change statement on the queue, keeping the row count in step
  // with a DELETE; a failure is logged with `errorText`.
  bool update(const std::string& statement, const platform::SqliteArguments& arguments,
              const std::string& errorText, Removal why = Removal::Undelivered);
  // Runs the DELETE `statement` on `db`; with a removal observer, the uuids
  // of the rows it took are added to `removed`.
  bool remove(platform::SqliteDatabase& db, const std::string& statement,
              const platform::SqliteArguments& arguments,
              std::vector<std::string>& removed) IN_SQLITE_QUEUE;
  // Tells the removal observer, when there is one, of `removed`.
  void reportRemoved(const std::vector<std::string>& removed, Removal why);
  bool updateIds(const char* sql, const std::vector<Row>& rows, const char* errorText);
  // Reads and locks up to `limit` (> 0) unlocked rows in the configured
  // order, undecoded, inside a call of the queue.
  std::vector<Row> lockBatch(platform::SqliteDatabase& db, int64_t limit) IN_SQLITE_QUEUE;
  static void logDestroying(const std::vector<Row>& rows);
  // The rows' ids as a JSON array, for binding as one value.
  static std::string idArray(const std::vector<Row>& rows);
  static std::string orderDirection();
  static std::string idList(const std::vector<Row>& rows);

  // Held while the schema is made through the queue, so never taken inside
  // one of its callbacks.
  mutable platform::Mutex mutex_ ACQUIRED_BEFORE(platform::inSqliteQueue);
  std::shared_ptr<platform::SqliteQueue> schemaQueue_ GUARDED_BY(mutex_);
  BeforeInsertBlock beforeInsertBlock_ GUARDED_BY(mutex_);
  InsertObserver insertObserver_ GUARDED_BY(mutex_);
  RemovalObserver removalObserver_ GUARDED_BY(mutex_);
  // Whether `removalObserver_` is set, readable without `mutex_`.
  std::atomic<bool> observingRemovals_{false};
  double queueLastPurgedAt_ GUARDED_BY(mutex_) = 0;
  // The table's row count as last known; only read and written inside calls
  // of the database queue, which serialises them. Lets trimming skip the
  // scan of the whole table on every insert.
  std::optional<int64_t> knownCount_;
};

}  // namespace gx
