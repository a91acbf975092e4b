#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

// Files and folders that belong to this app alone: folders 0700, files 0600,
// whole-file replacement by atomic rename. Used by the user defaults and the
// keychain. Stateless; safe from any thread.
class PrivateFile {
 public:
  using Bytes = std::vector<uint8_t>;

  // Creates `folder` and any missing parents (each 0700) and makes `folder`
  // itself 0700. Answers false when it cannot be created or is not a folder.
  static bool ensureFolder(const std::filesystem::path& folder);

  // Replaces `file` with `bytes`: writes a 0600 temporary file beside it,
  // flushes it to disk, then renames it over `file`, so a reader sees either the
  // old or the new content, never a part. Creates the folder (0700) when
  // missing. Answers false on any failure, leaving `file` as it was and no
  // temporary file behind.
  static bool writeAtomically(const std::filesystem::path& file, const Bytes& bytes);

  // The whole content; empty when the file does not exist or cannot be read.
  static std::optional<Bytes> read(const std::filesystem::path& file);
};

}  // namespace platform
