#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velmora {

// What the engine's location store holds at the end of a run, asked of the
// store itself (its count and its rows), never read from its file. When the
// engine's last process is gone, its store is opened again first, as the
// engine opens it; a store never created holds nothing. Main thread.
class StoredLocations {
 public:
  // The store as it stands now; none, with `error` set, when it cannot be
  // counted.
  static std::optional<StoredLocations> read(std::string& error);

  // Rows in the store, undelivered.
  int64_t remaining() const { return remaining_; }
  // Their uuids.
  const std::set<std::string>& uuids() const { return uuids_; }

 private:
  int64_t remaining_ = 0;
  std::set<std::string> uuids_;
};

}  // namespace velmora
