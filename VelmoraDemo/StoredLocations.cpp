#include "VelmoraDemo/StoredLocations.hpp"

#include <filesystem>

#include "GXLocationManager/Data/DatabaseQueue.hpp"
#include "GXLocationManager/Data/LocationDAO.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"

namespace velmora {

std::optional<StoredLocations> StoredLocations::read(std::string& error) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto& databases = gx::DatabaseQueue::sharedInstance();
  if (databases.queue() == nullptr) {
    auto folder = gx::GXLog::engineFolder();
    if (!folder) {
      error = "the engine's folder cannot be found";
      return std::nullopt;
    }
    // A store never created holds nothing, and is not created here.
    std::error_code absent;
    if (!std::filesystem::exists(*folder / gx::DatabaseQueue::kDatabaseFileName, absent) &&
        !absent) {
      return StoredLocations();
    }
    databases.setDatabasePath(*folder);
  }
  auto& store = gx::LocationDAO::sharedInstance();
  StoredLocations stored;
  // Listed first: a row that no longer decodes is dropped on the way, and
  // the count then agrees with the list.
  for (const auto& row : store.all()) {
    if (row.contains("uuid") && row["uuid"].is_string()) {
      stored.uuids_.insert(row["uuid"].get<std::string>());
    }
  }
  platform::Error failure;
  stored.remaining_ = store.getCount(&failure);
  if (failure.code != 0) {
    error = failure.message;
    return std::nullopt;
  }
  if (static_cast<int64_t>(stored.uuids_.size()) != stored.remaining_) {
    error = "its rows cannot be listed";
    return std::nullopt;
  }
  return stored;
}

}  // namespace velmora
