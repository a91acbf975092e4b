#pragma once

#include <cstdint>

namespace velmora {

// What the engine's location store holds, read from its file beside the
// engine (never through the engine, which may be gone): how many rows it ever
// committed, and the rows still in it. A store not yet created holds nothing.
class StoredLocations {
 public:
  // The store as it stands now.
  static StoredLocations read();

  // Rows ever committed to the store: each insert takes the next id, and an
  // insert rolled back takes none.
  int64_t committed() const { return committed_; }
  // Rows in the store, undelivered.
  int64_t remaining() const { return remaining_; }

 private:
  int64_t committed_ = 0;
  int64_t remaining_ = 0;
};

}  // namespace velmora
