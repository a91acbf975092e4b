#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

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
  // `ensureFolder`, and then `folder` itself must be a real folder (not a
  // symbolic link) owned by this process's user; otherwise answers false and
  // changes nothing there. For folders whose content must stay ours even
  // when a parent is shared.
  static bool ensureOwnFolder(const std::filesystem::path& folder);

  // Replaces `file` with `bytes`: writes a 0600 temporary file beside it,
  // flushes it to disk, then renames it over `file`, so a reader sees either the
  // old or the new content, never a part. Creates the folder (0700) when
  // missing. Answers false on any failure, leaving `file` as it was and no
  // temporary file behind.
  static bool writeAtomically(const std::filesystem::path& file, const Bytes& bytes);

  // What a read found: the whole content, or none with the reason in
  // `error`: ENOENT when the file does not exist, another errno when it is
  // there but could not be read (no descriptor left, an I/O error, a folder
  // in its place).
  struct Content {
    std::optional<Bytes> bytes;
    int error = 0;
  };
  static Content readContent(const std::filesystem::path& file);
  // The whole content; none when the file does not exist or cannot be read.
  static std::optional<Bytes> read(const std::filesystem::path& file);

  // How many copies of damaged files `loadDocument` keeps beside each file.
  static constexpr int kMaxAsideCopies = 8;

  // The one loader of the stores kept in a file of their own (the user
  // defaults, the keychain): the CBOR object in `file`. A missing file is
  // `Absent`, and so is one that reads but holds no CBOR object, after it
  // was moved aside so that nothing of it is lost: as "<name>.unreadable",
  // a later one as "<name>.unreadable.2" and so on up to
  // `kMaxAsideCopies`, never over an earlier copy (the first one is the
  // likeliest to hold the user's own data); once all are taken, the newest
  // replaces the last. A file that is there but cannot be read is
  // `Unreadable`: the store starts empty and must never write over it in
  // this process, or one failed read at launch would wipe it. Failures are
  // reported on the platform console with their errno. The document is read
  // by `JsonReader::readCborMembers`: a member nested deeper than
  // `kMaxNesting` is left out, with a console line naming it.
  struct Loaded {
    enum class Status { Loaded, Absent, Unreadable };
    Status status = Status::Absent;
    // An object; empty unless `Loaded`.
    Dictionary document = Dictionary::object();
  };
  static Loaded loadDocument(const std::filesystem::path& file);

 private:
  // Where the next damaged copy of `file` goes.
  static std::filesystem::path asidePath(const std::filesystem::path& file);
};

}  // namespace platform
