/*
 * Opens the engine's SQLite file directly and reads two figures: the largest id SQLite's
 * AUTOINCREMENT sequence ever gave the locations table, and the table's current row count. A
 * missing folder or file, or a failed open, leaves both at zero.
 */
#include "VelmoraApp/StoredLocations.hpp"

#include <filesystem>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"

namespace velmora {

StoredLocations StoredLocations::read() {
  StoredLocations store;
  auto folder = gx::GXLog::engineFolder();
  std::error_code error;
  if (!folder || !std::filesystem::exists(*folder / gx::DatabaseQueue::kDatabaseFileName, error)) {
    return store;
  }
  platform::SqliteDatabase database((*folder / gx::DatabaseQueue::kDatabaseFileName).string());
  if (!database.open()) {
    return store;
  }
  // No sqlite_sequence row, because nothing was ever inserted, leaves committed at 0.
  for (const auto& row :
       database.executeQuery("SELECT seq FROM sqlite_sequence WHERE name = 'locations'")) {
    store.committed_ = row.value("seq", int64_t{0});
  }
  for (const auto& row : database.executeQuery("SELECT COUNT(*) AS remaining FROM locations")) {
    store.remaining_ = row.value("remaining", int64_t{0});
  }
  return store;
}

}  // namespace velmora
