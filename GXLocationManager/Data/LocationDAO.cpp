/*
 * Stores recorded locations in a SQLite table reached through the shared database queue. Each
 * public call first goes through ready(), which, for a queue it has not set up yet, creates or
 * migrates the schema, imports legacy rows and unlocks every row. Uploaders read rows in pages or
 * batches and mark them locked, then delete them once delivered or unlock them again; inflate and
 * first drop rows whose data cannot be parsed. knownCount_ mirrors the row count through inserts
 * and deletes so that shrink can skip a count query, and it is reset whenever a delete fails. The
 * hooks (before-insert block, insert and removal observers) are kept under mutex_, copied out, and
 * called without it.
 */
#include "GXLocationManager/Data/LocationDAO.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXLocation.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace gx {

using platform::Dictionary;
using platform::SqliteDatabase;

namespace {

// AUTOINCREMENT keeps ids rising and never reused, so id order is insertion order; paging, batch
// locking and shrink all rely on this.
constexpr const char* kCreateLocationsTable =
    "CREATE TABLE IF NOT EXISTS locations (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, "
    "timestamp DOUBLE, data BLOB, encrypted BOOLEAN NOT NULL DEFAULT 0, locked BOOLEAN NOT NULL "
    "DEFAULT 0)";
// IF NOT EXISTS lets these statements run again on every new queue without error.
constexpr const char* kCreateTimestampIndex =
    "CREATE index IF NOT EXISTS timestamp ON locations (timestamp)";
constexpr const char* kCreateUuidIndex = "CREATE index IF NOT EXISTS uuid ON locations (uuid)";
// Added only to older tables that columnExists reports lack the column.
constexpr const char* kAddEncrypted =
    "ALTER TABLE locations ADD COLUMN encrypted BOOLEAN NOT NULL default 0";
constexpr const char* kAddData = "ALTER TABLE locations ADD COLUMN data BLOB";
// New rows always start unencrypted and unlocked; the three bound values are uuid, timestamp and
// data.
constexpr const char* kInsertLocation =
    "INSERT INTO locations (uuid, timestamp, data, encrypted, locked) VALUES (?, ?, ?, 0, 0)";

// The text's bytes are bound as a BLOB, so JSON is stored as data rather than as TEXT.
platform::SqliteBytes bytesOf(const std::string& text) {
  return platform::SqliteBytes(text.begin(), text.end());
}

// A legacy value as it was read, bound unchanged.
platform::SqliteValue valueOf(const Dictionary& value) {
  // Scalar types map one to one onto SQL values; null, objects, arrays and anything else bind as
  // NULL.
  switch (value.type()) {
    case Dictionary::value_t::number_integer:
      return value.get<int64_t>();
    case Dictionary::value_t::number_unsigned:
      return value.get<uint64_t>();
    case Dictionary::value_t::number_float:
      return value.get<double>();
    case Dictionary::value_t::boolean:
      return value.get<bool>();
    case Dictionary::value_t::string:
      return value.get<std::string>();
    case Dictionary::value_t::binary:
      return platform::SqliteBytes(value.get_binary().begin(), value.get_binary().end());
    default:
      return nullptr;
  }
}

// "id" as an integer, or none: only integers are ever written into SQL text.
std::optional<int64_t> idOf(const Dictionary& row) {
  // A missing id, or one stored as a float or string, gives none, and callers then skip the row.
  auto it = row.find("id");
  if (it == row.end()) {
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    return it->get<int64_t>();
  }
  return std::nullopt;
}

// Empty when the uuid is missing or not a string; used for log lines.
std::string uuidOf(const Dictionary& row) {
  auto it = row.find("uuid");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The row as handed out: "uuid" and "data" only when not NULL, "encrypted" as
// a boolean.
Dictionary publicRow(Dictionary raw) {
  // "id" is always present, as null if the raw row lacks it.
  Dictionary row = Dictionary::object();
  row["id"] = raw.value("id", Dictionary(nullptr));
  if (auto it = raw.find("uuid"); it != raw.end() && !it->is_null()) {
    row["uuid"] = std::move(*it);
  }
  if (auto it = raw.find("encrypted"); it != raw.end()) {
    const Dictionary& e = *it;
    // SQLite stores booleans as integers: 1 gives true and 0 gives false; a string or null gives
    // false.
    row["encrypted"] = e.is_number() ? e.get<double>() != 0 : e.is_boolean() && e.get<bool>();
  }
  if (auto it = raw.find("data"); it != raw.end() && !it->is_null()) {
    row["data"] = std::move(*it);
  }
  return row;
}

// Rows per queue call of a whole-store read.
constexpr int64_t kReadPage = 500;

// Every row there is when the read begins, or every unlocked one locking
// it (`lock`), in `direction`: a page per queue call, so that an insert (the
// one of every recorded fix) waits for one page at most, never for a whole
// store grown over days. `idsOf` writes the "IN" list of a page.
std::vector<LocationDAO::Row> readPages(
    platform::SqliteQueue& queue, const std::string& direction, bool lock,
    std::string (*idsOf)(const std::vector<LocationDAO::Row>&)) {
  using Row = LocationDAO::Row;
  // Any other text reads ascending; callers pass orderDirection(), which only returns "ASC" or
  // "DESC".
  const bool descending = direction == "DESC";
  // Rows stored after the read began are not part of it: only the ids up
  // to the newest one then.
  std::optional<int64_t> newest;
  // max(id) yields one row even on an empty table, with NULL, so newest stays unset and no page is
  // read.
  queue.inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    for (const Dictionary& raw : db.executeQuery("SELECT max(id) AS newest FROM locations")) {
      if (auto id = raw.find("newest"); id != raw.end() && id->is_number_integer()) {
        newest = id->get<int64_t>();
      }
    }
    if (db.hadError()) {
      GXLogError("{}: Query error: code({}): {}", LocationDAO::kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  std::vector<Row> rows;
  if (!newest) {
    return rows;
  }
  // Each page starts past the last id of the one before.
  int64_t low = std::numeric_limits<int64_t>::min();
  int64_t high = *newest;
  // The statement text is fixed for the whole read, and only the two bounds change. With `lock`,
  // rows already locked by another reader are skipped.
  const std::string sql = fmt::format(
      "SELECT id, uuid, data, encrypted FROM locations WHERE {}id > ? AND id <= ? ORDER BY id {} "
      "LIMIT {}",
      lock ? "locked=0 AND " : "", direction, kReadPage);
  bool more = true;
  while (more) {
    queue.inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
      std::vector<Row> page;
      for (Dictionary& raw : db.executeQuery(sql, {low, high})) {
        page.push_back(publicRow(std::move(raw)));
      }
      if (db.hadError()) {
        GXLogError("{}: Query error: code({}): {}", LocationDAO::kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
      // A full page means more may follow. For example, 1,200 rows in pages of 500 read 500, 500,
      // then 200, and the short page stops the loop. With exactly 1,000 rows, a third call returns
      // nothing and stops it.
      more = static_cast<int64_t>(page.size()) == kReadPage;
      if (page.empty()) {
        return;
      }
      // The last row in page order sets the next bound: ascending keeps id > low, and descending
      // sets high one below the edge so id <= high excludes it.
      const std::optional<int64_t> edge = idOf(page.back());
      if (!edge) {
        more = false;
      } else if (descending) {
        high = *edge - 1;
      } else {
        low = *edge;
      }
      // The page is locked in the same queue call that read it, so no other caller can take those
      // rows in between.
      if (lock && !db.executeUpdate(
                      fmt::format("UPDATE locations SET locked=1 WHERE id IN({})", idsOf(page)))) {
        GXLogError("{}: Error locking records: code({}): {}", LocationDAO::kClassName,
                   db.lastErrorCode(), db.lastErrorMessage());
      }
      rows.insert(rows.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
    });
  }
  return rows;
}

}  // namespace

// Built once on first use and never destroyed.
LocationDAO& LocationDAO::sharedInstance() {
  return platform::LeakedSingleton<LocationDAO>::instance(
      [] { return std::unique_ptr<LocationDAO>(new LocationDAO()); });
}

// With schemaQueue_ cleared, the next ready() repeats the whole setup.
void LocationDAO::resetForTesting() {
  LocationDAO& dao = sharedInstance();
  platform::MutexLock lock(dao.mutex_);
  dao.schemaQueue_.reset();
  dao.beforeInsertBlock_ = nullptr;
  dao.queueLastPurgedAt_ = 0;
  dao.knownCount_.reset();
}

// schemaQueue_ remembers the queue that was set up. A different one, whether on first use or after
// the shared queue is replaced, is set up under mutex_, so concurrent callers do the setup only
// once. The cached count belonged to the previous database and is dropped.
std::shared_ptr<platform::SqliteQueue> LocationDAO::ready() {
  std::shared_ptr<platform::SqliteQueue> queue = DatabaseQueue::sharedInstance().queue();
  if (!queue) {
    return nullptr;
  }
  platform::MutexLock lock(mutex_);
  if (schemaQueue_ != queue) {
    knownCount_.reset();
    createSchema(*queue);
    if (DatabaseQueue::sharedInstance().hasMigratedLocations()) {
      importLegacyRows(*queue);
    }
    // Rows locked by an upload that never finished (the process ended) become
    // available again.
    bool ok = false;
    queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
      ok = db.executeUpdate("UPDATE locations SET locked=?", {0});
      if (!ok) {
        GXLogError("{}: Error unlocking all records: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
    });
    if (ok) {
      GXLogTagged(Info, Ok, "UNLOCKED ALL RECORDS");
    }
    // Recorded even if a setup step failed, so setup is not retried for the same queue.
    schemaQueue_ = queue;
  }
  return queue;
}

void LocationDAO::createSchema(platform::SqliteQueue& queue) {
  // The table and indexes must succeed, or the transaction rolls back; a failed column addition is
  // only logged.
  queue.inTransaction([](SqliteDatabase& db, bool& rollback) IN_SQLITE_QUEUE {
    if (!db.executeUpdate(kCreateLocationsTable)) {
      GXLogError("{}: Error creating table: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
      rollback = true;
      return;
    }
    for (const char* sql : {kCreateTimestampIndex, kCreateUuidIndex}) {
      if (!db.executeUpdate(sql)) {
        GXLogError("{}: Error creating index: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
        rollback = true;
        return;
      }
    }
    auto alter = [&db](const char* sql) {
      if (db.executeUpdate(sql)) {
        GXLogTagged(Info, Ok, "{}", sql);
      } else {
        GXLogError("{}: Error migrating database, code({}), {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
    };
    if (!db.columnExists("locations", "encrypted")) {
      alter(kAddEncrypted);
    }
    // Tables from before the data column kept JSON text in "json". Each row's text is copied into
    // the BLOB and the old column is blanked; the uuid is used only in the logs.
    if (!db.columnExists("locations", "data")) {
      alter(kAddData);
      GXLogTagged(Info, Notice, "Migrating records to data BLOB");
      std::vector<Dictionary> rows = db.executeQuery("SELECT id, uuid, json FROM locations");
      for (const Dictionary& row : rows) {
        std::string uuid = uuidOf(row);
        platform::SqliteValue data = nullptr;
        if (row.contains("json") && row["json"].is_string()) {
          data = bytesOf(row["json"].get<std::string>());
        }
        if (db.executeUpdate("UPDATE locations SET json='', data=? WHERE id=?",
                             {data, valueOf(row.value("id", Dictionary(nullptr)))})) {
          GXLogTagged(Info, Ok, "MIGRATE {} JSON -> BLOB success", uuid);
        } else {
          GXLogError("{}: Error migrating {} JSON -> BLOB, code({}): {}", kClassName, uuid,
                     db.lastErrorCode(), db.lastErrorMessage());
        }
      }
    }
  });
}

void LocationDAO::importLegacyRows(platform::SqliteQueue& queue) {
  // All legacy rows go in with the uuid "UNKNOWN" in one transaction, and the first failed insert
  // rolls back every one of them.
  std::vector<Dictionary> rows = DatabaseQueue::sharedInstance().getMigratedLocations();
  GXLogInfo("Importing {} records from previous database...", rows.size());
  bool committed = queue.inTransaction([&](SqliteDatabase& db, bool& rollback) IN_SQLITE_QUEUE {
    for (const Dictionary& row : rows) {
      platform::SqliteValue data = nullptr;
      if (row.contains("json") && row["json"].is_string()) {
        data = bytesOf(row["json"].get<std::string>());
      }
      platform::SqliteValue timestamp = valueOf(row.value("timestamp", Dictionary(nullptr)));
      if (!db.executeUpdate(kInsertLocation, {"UNKNOWN", timestamp, data})) {
        GXLogError("{}: Error migrating record: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
        rollback = true;
        return;
      }
      GXLogTagged(Info, Ok, "Imported record {}",
                  row.dump(-1, ' ', false, Dictionary::error_handler_t::replace));
    }
  });
  // The legacy files go only once their rows are safely in: a failed import
  // runs again at the next start.
  if (committed) {
    DatabaseQueue::sharedInstance().finishMigration();
  }
}

// Case-insensitive: "desc" gives "DESC", and anything else, including empty, gives "ASC". Only
// these two literals ever reach SQL text.
std::string LocationDAO::orderDirection() {
  std::string direction = GXConfig::sharedInstance().locationsOrderDirection();
  std::transform(direction.begin(), direction.end(), direction.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return direction == "DESC" ? "DESC" : "ASC";
}

// Comma-separated ids, skipping rows without an integer id: ids 3 and 7 give "3,7", and no rows
// give an empty string.
std::string LocationDAO::idList(const std::vector<Row>& rows) {
  std::string list;
  for (const Row& row : rows) {
    if (auto id = idOf(row)) {
      if (!list.empty()) {
        list.push_back(',');
      }
      list += std::to_string(*id);
    }
  }
  return list;
}

// The JSON array form for json_each, e.g. "[3,7]"; "[]" matches no row.
std::string LocationDAO::idArray(const std::vector<Row>& rows) {
  return "[" + idList(rows) + "]";
}

std::vector<LocationDAO::Row> LocationDAO::all() {
  auto queue = ready();
  if (!queue) {
    return {};
  }
  return inflate(readPages(*queue, orderDirection(), false, &LocationDAO::idList));
}

// A limit of zero or less locks every unlocked row, page by page; a positive limit locks one batch
// in a single queue call.
std::vector<LocationDAO::Row> LocationDAO::allWithLocking(int64_t limit, bool decode) {
  auto queue = ready();
  if (!queue) {
    return {};
  }
  if (limit <= 0) {
    std::vector<Row> rows = readPages(*queue, orderDirection(), true, &LocationDAO::idList);
    if (!rows.empty()) {
      GXLogTagged(Info, Notice, "LOCKED {} RECORDS", rows.size());
    }
    return inflate(std::move(rows));
  }
  std::vector<Row> rows;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE { rows = lockBatch(db, limit); });
  return inflate(std::move(rows), decode);
}

// Without a queue or a positive limit, the delete and the lock run as two separate calls.
std::vector<LocationDAO::Row> LocationDAO::destroyAllAndLockNext(const std::vector<Row>& delivered,
                                                                 int64_t limit, bool decode) {
  auto queue = ready();
  if (!queue || limit <= 0) {
    destroyAll(delivered, Removal::Delivered);
    return allWithLocking(limit, decode);
  }
  logDestroying(delivered);
  std::vector<Row> rows;
  std::vector<std::string> removed;
  bool deleted = false;
  std::optional<int64_t> countBefore;
  // One commit takes the delivered batch away and locks the next: a drain
  // pays one flush per batch, and a kill between the two leaves either both
  // undone or both done, never a delivered row unlocked.
  const bool committed = queue->inTransaction([&](SqliteDatabase& db, bool&) IN_SQLITE_QUEUE {
    // Saved inside the callback, where knownCount_ is otherwise changed, so that a rollback can
    // put it back.
    countBefore = knownCount_;
    removed.clear();
    // The ids are bound as one JSON array argument, so the statement text is the same for any
    // batch.
    deleted = remove(db, "DELETE FROM locations WHERE id IN (SELECT value FROM json_each(?))",
                     {idArray(delivered)}, removed);
    if (deleted) {
      if (knownCount_) {
        *knownCount_ -= db.changes();
      }
    } else {
      knownCount_.reset();
      GXLogError("{}: Error destroying location: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
    rows = lockBatch(db, limit);
  });
  if (!committed) {
    // Nothing of it stayed: the count is as before, and the rows are taken
    // the way of two separate calls.
    queue->inDatabase([&](SqliteDatabase&) IN_SQLITE_QUEUE { knownCount_ = countBefore; });
    destroyAll(delivered, Removal::Delivered);
    return allWithLocking(limit, decode);
  }
  // Uuids are reported only after the commit, and outside the queue.
  reportRemoved(removed, Removal::Delivered);
  if (deleted) {
    GXLogTagged(Info, Ok, "DESTROY SUCCESS ({})", delivered.size());
  }
  return inflate(std::move(rows), decode);
}

// Runs inside the caller's queue call or transaction and takes no queue of its own.
std::vector<LocationDAO::Row> LocationDAO::lockBatch(SqliteDatabase& db, int64_t limit) {
  const std::string direction = orderDirection();
  const std::string sql =
      "SELECT id, uuid, data, encrypted FROM locations WHERE locked=0 ORDER BY id " + direction +
      " LIMIT ?";
  std::vector<Row> rows;
  for (Dictionary& raw : db.executeQuery(sql, {limit})) {
    rows.push_back(publicRow(std::move(raw)));
  }
  if (db.hadError()) {
    GXLogError("{}: Query error: code({}): {}", kClassName, db.lastErrorCode(),
               db.lastErrorMessage());
  }
  if (rows.empty()) {
    return rows;
  }
  // The batch is the first unlocked rows in id order, so every unlocked row
  // between its lowest and highest id is in it: the range locks exactly the
  // batch, with one statement text whatever the ids.
  const std::optional<int64_t> front = idOf(rows.front());
  const std::optional<int64_t> back = idOf(rows.back());
  const bool locked =
      front && back &&
      db.executeUpdate("UPDATE locations SET locked=1 WHERE locked=0 AND id BETWEEN ? AND ?",
                       {std::min(*front, *back), std::max(*front, *back)});
  if (locked) {
    GXLogTagged(Info, Notice, "LOCKED {} RECORDS", rows.size());
  } else {
    GXLogError("{}: Error locking records: code({}): {}", kClassName, db.lastErrorCode(),
               db.lastErrorMessage());
  }
  return rows;
}

// Returns the next unlocked row whose data parses, with the parsed value under "location" and no
// "data" or "encrypted". It deletes every unparsable row met on the way and locks the row it
// returns.
std::optional<LocationDAO::Row> LocationDAO::first() {
  auto queue = ready();
  if (!queue) {
    return std::nullopt;
  }
  std::string sql = fmt::format(
      "SELECT id, uuid, data, encrypted FROM locations WHERE locked=0 ORDER BY id {} LIMIT 1",
      orderDirection());
  std::optional<Row> result;
  std::vector<std::string> undecodable;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    while (true) {
      std::vector<Dictionary> found = db.executeQuery(sql);
      if (found.empty()) {
        if (db.hadError()) {
          GXLogError("{}: Query error: code({}): {}", kClassName, db.lastErrorCode(),
                     db.lastErrorMessage());
        }
        return;
      }
      const Dictionary& raw = found.front();
      // Bound as read for both the delete and the lock.
      platform::SqliteValue id = valueOf(raw.value("id", Dictionary(nullptr)));
      std::optional<Dictionary> decoded = decodeJSON(dataOf(raw));
      if (!decoded) {
        GXLogError("Failed to decode JSON");
        if (!remove(db, "DELETE FROM locations WHERE id=?", {id}, undecodable)) {
          // Without the delete the same row would be met again forever.
          GXLogError("{}: Error destroying location: code({}): {}", kClassName, db.lastErrorCode(),
                     db.lastErrorMessage());
          knownCount_.reset();
          return;
        }
        if (knownCount_) {
          *knownCount_ -= db.changes();
        }
        continue;
      }
      // A failed lock is logged, but the row is still returned.
      if (!db.executeUpdate("UPDATE locations SET locked=1 WHERE id=?", {id})) {
        GXLogError("{}: Error locking record: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
      Row row = Dictionary::object();
      row["id"] = raw.value("id", Dictionary(nullptr));
      row["uuid"] = raw.value("uuid", Dictionary(nullptr));
      row["location"] = std::move(*decoded);
      result = std::move(row);
      return;
    }
  });
  // Called after the queue call, so the observer never runs inside it.
  reportRemoved(undecodable, Removal::Undelivered);
  return result;
}

bool LocationDAO::insert(const std::string& uuid, double timestamp, const std::string& json) {
  // Copied under mutex_ and called after the lock is released, so the observer runs without mutex_
  // held.
  InsertObserver observer;
  {
    platform::MutexLock lock(mutex_);
    observer = insertObserver_;
  }
  auto queue = ready();
  if (!queue) {
    if (observer) {
      observer(uuid, false, "the store has no database");
    }
    return false;
  }
  bool ok = false;
  // Stays the reported reason if the callback never runs, in which case ok stays false.
  std::string reason = "the store's queue is closed";
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    ok = db.executeUpdate(kInsertLocation, {uuid, timestamp, bytesOf(json)});
    if (ok) {
      if (knownCount_) {
        ++*knownCount_;
      }
    } else {
      reason = db.lastErrorMessage();
      GXLogError("{}: Error inserting location: code({}): {}", kClassName, db.lastErrorCode(),
                 reason);
    }
  });
  if (observer) {
    observer(uuid, ok, ok ? std::string() : reason);
  }
  return ok;
}

// A before-insert block may replace the stored JSON, and its returning none skips the insert with
// false and no error. After an insert, the store is trimmed to maxRecordsToPersist when that is
// not negative.
bool LocationDAO::create(const GXLocation& location, platform::Error* error) {
  BeforeInsertBlock block;
  {
    platform::MutexLock lock(mutex_);
    block = beforeInsertBlock_;
  }
  std::optional<std::string> json;
  if (block) {
    std::optional<Dictionary> replacement = block(location);
    if (!replacement) {
      return false;
    }
    // The writer would turn NaN and infinity into null and lose the value,
    // and it recurses once per level of nesting.
    if (std::optional<std::string> reason = platform::unwritableReason(*replacement)) {
      GXLogError("{}: Error serialising the before-insert dictionary: {}", kClassName, *reason);
      if (error != nullptr) {
        *error = platform::Error{"LocationDAO", 3851, *reason, Dictionary::object()};
      }
      return false;
    }
    try {
      json = replacement->dump();
    } catch (const std::exception& e) {
      GXLogError("{}: Error serialising the before-insert dictionary: {}", kClassName, e.what());
      if (error != nullptr) {
        *error = platform::Error{"LocationDAO", 3851, e.what(), Dictionary::object()};
      }
      return false;
    }
  } else {
    json = location.toJson(error);
    if (!json) {
      return false;
    }
  }
  // The uuid and timestamp come from the location even when the block replaced the JSON.
  if (!insert(location.uuid(), location.location().timestamp, *json)) {
    return false;
  }
  int64_t maxRecords = GXConfig::sharedInstance().maxRecordsToPersist();
  if (maxRecords >= 0) {
    shrink(maxRecords);
  }
  return true;
}

// A fresh uuid overwrites any "uuid" in the copy, and a non-object input is replaced by an empty
// object, so an array is stored as just {"uuid": ...}.
std::optional<std::string> LocationDAO::persist(const Dictionary& dictionary, double timestamp,
                                                int64_t maxRecords) {
  // Checked before the copy, which recurses once per level of nesting.
  if (std::optional<std::string> reason = platform::unwritableReason(dictionary)) {
    GXLogError("{}: Error inserting location: code({}): {}", kClassName, 0, *reason);
    return std::nullopt;
  }
  Dictionary copy = dictionary.is_object() ? dictionary : Dictionary::object();
  std::string uuid = platform::Uuid::make();
  copy["uuid"] = uuid;
  std::string json;
  try {
    json = copy.dump();
  } catch (const std::exception& e) {
    GXLogError("{}: Error inserting location: code({}): {}", kClassName, 0, e.what());
    return std::nullopt;
  }
  if (!insert(uuid, timestamp, json)) {
    return std::nullopt;
  }
  if (maxRecords >= 0) {
    shrink(maxRecords);
  }
  return uuid;
}

// A successful count also refreshes knownCount_. On failure it returns 0 and fills `error`, so 0
// means an empty store only when `error` stays unset.
int64_t LocationDAO::getCount(platform::Error* error) {
  auto fail = [error](const std::string& message) {
    if (error != nullptr) {
      *error = platform::Error{kClassName, 3852, message, Dictionary::object()};
    }
    return 0;
  };
  auto queue = ready();
  if (!queue) {
    return fail("the store has no database");
  }
  std::optional<int64_t> count;
  std::string reason = "the store's queue is closed";
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    platform::SqliteRows rows = db.query("SELECT count(*) AS count FROM locations;");
    if (rows.next()) {
      count = rows.int64ForColumn("count");
      knownCount_ = count;
    } else {
      reason = db.lastErrorMessage();
      GXLogError("{}: Query error: code({}): {}", kClassName, db.lastErrorCode(), reason);
    }
  });
  return count ? *count : fail(reason);
}

// Keeps the `count` newest rows, and a negative count becomes 0 and deletes every row. For
// example, a known count of 1,050 with count 1,000 deletes the 50 lowest ids and leaves the known
// count at 1,000.
bool LocationDAO::shrink(int64_t count) {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  if (count < 0) {
    count = 0;
  }
  bool ok = false;
  std::vector<std::string> removed;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    if (!knownCount_) {
      platform::SqliteRows rows = db.query("SELECT count(*) AS count FROM locations");
      if (!rows.next()) {
        GXLogError("{}: Error shrinking locations: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
        return;
      }
      knownCount_ = rows.int64ForColumn("count");
    }
    if (*knownCount_ > count) {
      // Deleting the surplus lowest ids keeps the `count` highest, as a scan
      // past them would, but costs only the rows that go.
      ok = remove(
          db,
          "DELETE FROM locations WHERE id IN (SELECT id FROM locations ORDER BY id ASC LIMIT ?)",
          {*knownCount_ - count}, removed);
      if (!ok) {
        knownCount_.reset();
        GXLogError("{}: Error shrinking locations: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
        return;
      }
      *knownCount_ -= db.changes();
    } else {
      ok = true;
    }
    // Logged whether or not anything was removed.
    GXLogInfo("maxRecordsToPersist: {}", count);
  });
  reportRemoved(removed, Removal::Undelivered);
  return ok;
}

// On success the known count becomes exactly 0.
bool LocationDAO::clear() {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  bool ok = false;
  std::vector<std::string> removed;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    ok = remove(db, "DELETE FROM locations", {}, removed);
    if (ok) {
      knownCount_ = 0;
      GXLogTagged(Info, Ok, "Destroyed all locations");
    } else {
      knownCount_.reset();
      GXLogError("{}: Error deleting all locations: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  reportRemoved(removed, Removal::Undelivered);
  return ok;
}

// Negative days means no purge and counts as success. Only a purge that deleted rows updates
// queueLastPurgedAt_.
bool LocationDAO::purge(int64_t days) {
  GXLogInfo("{}", days);
  auto queue = ready();
  if (!queue) {
    return false;
  }
  if (days < 0) {
    return true;
  }
  // Whole seconds, as the stored fix times are compared at second resolution:
  // "before the current second" for 0 days.
  double cutoff = std::floor(platform::Clock::shared().now()) - static_cast<double>(days) * 86400.0;
  bool ok = false;
  int64_t found = 0;
  std::vector<std::string> removed;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    platform::SqliteRows rows =
        db.query("SELECT count(*) AS count FROM locations WHERE timestamp < ?", {cutoff});
    // count(*) always returns a row, so no row means a query failure unless the database reports
    // no error.
    if (!rows.next()) {
      ok = !db.hadError();
      if (!ok) {
        GXLogError("{}: Error purging locations: code({}): {}", kClassName, db.lastErrorCode(),
                   db.lastErrorMessage());
      }
      return;
    }
    found = rows.int64ForColumn("count");
    // Closes the read before the delete runs on the same connection.
    rows.close();
    if (found < 1) {
      ok = true;
      return;
    }
    ok = remove(db, "DELETE FROM locations WHERE timestamp < ?", {cutoff}, removed);
    if (ok) {
      if (knownCount_) {
        *knownCount_ -= db.changes();
      }
    } else {
      knownCount_.reset();
      GXLogError("{}: Error purging locations: code({}): {}", kClassName, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  reportRemoved(removed, Removal::Undelivered);
  if (ok && found >= 1) {
    GXLogInfo("Found {} stale records older than {} days", found, days);
    platform::MutexLock lock(mutex_);
    queueLastPurgedAt_ = platform::Clock::shared().now();
  }
  return ok;
}

// Statements that begin with an upper-case "DELETE" go through remove and lower the known count by
// the rows changed; any other statement leaves the count alone.
bool LocationDAO::update(const std::string& statement, const platform::SqliteArguments& arguments,
                         const std::string& errorText, Removal why) {
  auto queue = ready();
  if (!queue) {
    return false;
  }
  bool ok = false;
  const bool deleting = statement.rfind("DELETE", 0) == 0;
  std::vector<std::string> removed;
  queue->inDatabase([&](SqliteDatabase& db) IN_SQLITE_QUEUE {
    ok = deleting ? remove(db, statement, arguments, removed)
                  : db.executeUpdate(statement, arguments);
    if (ok) {
      if (deleting && knownCount_) {
        *knownCount_ -= db.changes();
      }
    } else {
      if (deleting) {
        knownCount_.reset();
      }
      GXLogError("{}: {}: code({}): {}", kClassName, errorText, db.lastErrorCode(),
                 db.lastErrorMessage());
    }
  });
  reportRemoved(removed, why);
  return ok;
}

bool LocationDAO::remove(SqliteDatabase& db, const std::string& statement,
                         const platform::SqliteArguments& arguments,
                         std::vector<std::string>& removed) {
  // Runs inside a callback of the database queue, so the store's own lock,
  // which is held while the queue is taken, is not taken here (its
  // ACQUIRED_BEFORE makes that a failure of the thread-safety check).
  if (!observingRemovals_.load()) {
    return db.executeUpdate(statement, arguments);
  }
  // The rows are deleted before the first one is answered, in the one
  // statement: the uuids are those of exactly the rows that went.
  for (const Dictionary& row : db.executeQuery(statement + " RETURNING uuid", arguments)) {
    auto uuid = row.find("uuid");
    // A row without a string uuid adds an empty string, so the list keeps one entry per deleted
    // row.
    removed.push_back(uuid != row.end() && uuid->is_string() ? uuid->get<std::string>()
                                                             : std::string());
  }
  // On error, the partial list is dropped so that nothing is reported for a failed delete.
  if (db.hadError()) {
    removed.clear();
    return false;
  }
  return true;
}

// An empty list never reaches the observer.
void LocationDAO::reportRemoved(const std::vector<std::string>& removed, Removal why) {
  if (removed.empty()) {
    return;
  }
  RemovalObserver observer;
  {
    platform::MutexLock lock(mutex_);
    observer = removalObserver_;
  }
  if (observer) {
    observer(removed, why);
  }
}

bool LocationDAO::destroy(int64_t id, Removal why) {
  return update("DELETE FROM locations WHERE id = ?", {id}, "Error destroying location", why);
}

// Deletes every row carrying this uuid.
bool LocationDAO::destroyByUuid(const std::string& uuid) {
  const bool ok = update("DELETE FROM locations WHERE uuid = ?", {uuid},
                         "Error destroying location uuid=" + uuid);
  if (ok) {
    GXLogTagged(Info, Ok, "DESTROY: {}", uuid);
  }
  return ok;
}

// `sql` must hold one "{}" placeholder, which receives the comma-separated ids; fmt::runtime is
// needed because the text is not a literal.
bool LocationDAO::updateIds(const char* sql, const std::vector<Row>& rows, const char* errorText) {
  return update(fmt::format(fmt::runtime(sql), idList(rows)), {}, errorText);
}

void LocationDAO::logDestroying(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    GXLogTagged(Info, Ok, "DESTROY: {}", uuidOf(row));
  }
}

bool LocationDAO::destroyAll(const std::vector<Row>& rows, Removal why) {
  logDestroying(rows);
  bool ok = update(fmt::format("DELETE FROM locations WHERE id IN({})", idList(rows)), {},
                   "Error destroying location", why);
  if (ok) {
    GXLogTagged(Info, Ok, "DESTROY SUCCESS ({})", rows.size());
  }
  return ok;
}

bool LocationDAO::unlock(int64_t id) {
  return update("UPDATE locations SET locked=0 WHERE id=?", {id}, "Error unlocking record");
}

bool LocationDAO::unlock() {
  return update("UPDATE locations SET locked=?", {0}, "Error unlocking all records");
}

bool LocationDAO::unlockAll(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    GXLogTagged(Info, Notice, "UNLOCK: {}", uuidOf(row));
  }
  return updateIds("UPDATE locations SET locked=0 WHERE id IN({})", rows, "Error unlocking record");
}

// The view points into the row's binary or string value, so it is valid only while the row lives
// unchanged.
std::optional<std::string_view> LocationDAO::dataOf(const Row& row) {
  auto it = row.find("data");
  if (it == row.end() || it->is_null()) {
    return std::nullopt;
  }
  if (it->is_binary()) {
    const auto& bytes = it->get_binary();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (it->is_string()) {
    return std::string_view(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// Without decode, a row whose bytes JsonReader accepts is kept as it is, without being parsed.
// Otherwise the bytes are parsed, and decode stores the result under "location". A row that fails
// to parse is left out of the result and deleted by id when it has one.
std::vector<LocationDAO::Row> LocationDAO::inflate(std::vector<Row> rows, bool decode) {
  std::vector<Row> result;
  result.reserve(rows.size());
  for (Row& row : rows) {
    if (!decode) {
      const std::optional<std::string_view> bytes = dataOf(row);
      if (bytes && platform::JsonReader::accepts(*bytes)) {
        result.push_back(std::move(row));
        continue;
      }
    }
    std::optional<Dictionary> decoded = decodeJSON(dataOf(row));
    if (decoded) {
      if (decode) {
        row["location"] = std::move(*decoded);
      }
      result.push_back(std::move(row));
    } else if (auto id = idOf(row)) {
      // Runs outside any queue call, as destroy takes the queue itself.
      destroy(*id);
    }
  }
  return result;
}

std::optional<Dictionary> LocationDAO::decodeJSON(std::optional<std::string_view> bytes) {
  if (!bytes) {
    GXLogError("nil data provided");
    return std::nullopt;
  }
  std::string error;
  Dictionary decoded = platform::parseWithinNesting(*bytes, &error);
  // A discarded value marks a failed parse, with `error` holding the text.
  if (decoded.is_discarded()) {
    GXLogError("JSON ERROR! {}", error);
    return std::nullopt;
  }
  return decoded;
}

void LocationDAO::setBeforeInsertBlock(BeforeInsertBlock block) {
  platform::MutexLock lock(mutex_);
  beforeInsertBlock_ = std::move(block);
}

void LocationDAO::setInsertObserver(InsertObserver observer) {
  platform::MutexLock lock(mutex_);
  insertObserver_ = std::move(observer);
}

void LocationDAO::setRemovalObserver(RemovalObserver observer) {
  platform::MutexLock lock(mutex_);
  // The flag is stored before the observer itself so that remove, which runs on the queue and
  // cannot take mutex_, decides from an atomic whether to collect uuids.
  observingRemovals_.store(static_cast<bool>(observer));
  removalObserver_ = std::move(observer);
}

// 0 until a purge deletes rows, and again after resetForTesting.
double LocationDAO::queueLastPurgedAt() const {
  platform::MutexLock lock(mutex_);
  return queueLastPurgedAt_;
}

}  // namespace gx
