/*
 * Provides private file storage: folders are created 0700 one level at a time, and files are
 * written to a 0600 temporary sibling that is synced and then renamed over the target. Reads keep
 * the errno of a failure, so `loadDocument` can tell a missing file (a fresh start) from one it
 * cannot read. A file that cannot be read, or cannot be moved aside when it does not decode, is
 * reported as Unreadable so that the caller keeps it and does not write over it. A file that does
 * not decode is renamed to a free ".unreadable" name.
 */
#include "Platform/Foundation/PrivateFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/UniqueFd.hpp"

namespace platform {

namespace {

// Loops over short writes and retries after EINTR; any other error answers false.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Creates each prefix in turn, so "/a/b" tries "/", "/a" and then "/a/b", and an existing prefix
// is fine; only the final folder is forced to mode 0700.
bool PrivateFile::ensureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return false;
  }
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      // Some systems refuse to create what already exists with EACCES.
      struct stat existing {};
      // A prefix that exists as a file, or that cannot be checked, fails the whole call.
      if (::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        return false;
      }
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  // Only the permission bits are compared; the chmod result becomes the answer.
  if ((info.st_mode & 0777) != 0700) {
    return ::chmod(folder.c_str(), 0700) == 0;
  }
  return true;
}

// A path that already exists must be a real directory, checked with lstat without following a
// link, owned by the effective uid; a missing path is created.
bool PrivateFile::ensureOwnFolder(const std::filesystem::path& folder) {
  struct stat existing {};
  // Checked before `ensureFolder`, which would follow a link and change
  // the mode of whatever it points at.
  if (::lstat(folder.c_str(), &existing) == 0 &&
      (!S_ISDIR(existing.st_mode) || existing.st_uid != ::geteuid())) {
    return false;
  }
  if (!ensureFolder(folder)) {
    return false;
  }
  struct stat info {};
  // Checked again after creation, with lstat, so a link or a foreign owner at the final path still
  // fails.
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool PrivateFile::writeAtomically(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent, which means the current directory.
  if (folder.empty()) {
    folder = ".";
  }
  if (!ensureFolder(folder)) {
    return false;
  }
  // mkostemp creates the file 0600 and with a name nobody else can have taken.
  // Built front to back: `"." + string` inserts at the front, which GCC 12 at
  // -O3 misreads as an overlapping copy (-Wrestrict).
  std::string name = ".";
  name += file.filename().string();
  // For "/d/prefs.cbor" the pattern is "/d/.prefs.cbor.XXXXXX", a hidden sibling in the same
  // folder, so the rename stays within one filesystem.
  name += ".XXXXXX";
  std::string pattern = (folder / name).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  // The data is synced before the rename, so the name never points at content that is not yet on
  // disk.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes.data(), bytes.size()) &&
            ::fsync(fd.get()) == 0;
  // `close` is evaluated first, so it runs even after a failure, and its own error also fails the
  // write.
  ok = fd.close() && ok;
  if (ok) {
    ok = ::rename(pattern.c_str(), file.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(pattern.c_str());
    return false;
  }
  // Makes the rename itself durable; a failure here does not undo the write.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
  return true;
}

PrivateFile::Content PrivateFile::readContent(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // The error is carried so that `loadDocument` can treat ENOENT as "no file yet".
    return {std::nullopt, errno};
  }
  Bytes content;
  uint8_t buffer[16384];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {std::nullopt, errno};
    }
    if (got == 0) {
      break;
    }
    content.insert(content.end(), buffer, buffer + got);
  }
  // An empty file answers empty bytes with error 0, not nullopt.
  return {std::move(content), 0};
}

std::optional<PrivateFile::Bytes> PrivateFile::read(const std::filesystem::path& file) {
  return readContent(file).bytes;
}

// Tries "file.unreadable", then ".unreadable.2" and so on; symlink_status counts even a dangling
// link as taken. With ".unreadable" and ".unreadable.2" taken and kMaxAsideCopies at least 3, the
// answer is ".unreadable.3".
std::filesystem::path PrivateFile::asidePath(const std::filesystem::path& file) {
  std::filesystem::path first = file;
  first += ".unreadable";
  std::filesystem::path candidate = first;
  for (int copy = 2; copy <= kMaxAsideCopies; ++copy) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
      return candidate;
    }
    candidate = first;
    candidate += "." + std::to_string(copy);
  }
  // Every place is taken: the earliest copies are the likeliest to hold the
  // user's own settings, so the newest replaces the last.
  return candidate;
}

PrivateFile::Loaded PrivateFile::loadDocument(const std::filesystem::path& file) {
  Loaded loaded;
  Content content = readContent(file);
  if (!content.bytes) {
    // A missing file answers the default `Loaded`, not Unreadable.
    if (content.error == ENOENT) {
      return loaded;
    }
    Console::shared().print(fmt::format(
        "Cannot read {}: {} (errno {}); it is kept and not written over until it can be read",
        file.string(), std::strerror(content.error), content.error));
    loaded.status = Loaded::Status::Unreadable;
    return loaded;
  }
  std::vector<std::string> refused;
  // Members that nest too deeply are listed in `refused` and left out, while the rest of the
  // document still loads.
  Dictionary document = JsonReader::readCborMembers(*content.bytes, refused);
  for (const std::string& name : refused) {
    Console::shared().print(
        fmt::format("{}: the stored {} nests deeper than {} levels and is left out", file.string(),
                    name, kMaxNesting));
  }
  // Only an object counts as loaded; any other top level is moved aside like undecodable bytes.
  if (document.is_object()) {
    loaded.status = Loaded::Status::Loaded;
    loaded.document = std::move(document);
    return loaded;
  }
  const std::filesystem::path aside = asidePath(file);
  if (::rename(file.c_str(), aside.c_str()) == 0) {
    Console::shared().print(
        fmt::format("{} cannot be decoded: moved aside as {}", file.string(), aside.string()));
    // After a successful move the default `Loaded` lets the caller start afresh and write a new
    // file at the original path.
    return loaded;
  }
  // errno is saved before printing, which may change it.
  const int error = errno;
  Console::shared().print(
      fmt::format("{} cannot be decoded nor moved aside: {} (errno {}); it is kept and not "
                  "written over by this process",
                  file.string(), std::strerror(error), error));
  loaded.status = Loaded::Status::Unreadable;
  return loaded;
}

}  // namespace platform
