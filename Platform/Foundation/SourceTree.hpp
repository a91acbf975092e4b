#pragma once

namespace platform {

// The checkout this program was built from: the simulated device reads its
// shipped scenarios there unless the environment names another folder, and the
// tests read their bundles and fixtures there. Defined in one unit generated at
// configure time, the only one whose text holds the path, so that a compile
// cache serves every other unit to any clone of the tree. Safe from any thread.
const char* sourceTreeDirectory();

}  // namespace platform
