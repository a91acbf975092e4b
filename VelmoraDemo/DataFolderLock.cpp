/*
 * Takes and checks a run's exclusive hold on a folder through a lock file inside it. `take` makes
 * the folder and the lock file, then locks it without waiting; the lock lives as long as the
 * returned object keeps the descriptor open. `unwritable` only inspects the filesystem, so a run
 * can report an unusable folder before it creates anything.
 */
#include "VelmoraDemo/DataFolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::unique_ptr<DataFolderLock> DataFolderLock::take(const std::filesystem::path& folder,
                                                     const std::string& busy, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    error = "cannot make " + folder.string() + ": " + made.message();
    return nullptr;
  }
  std::filesystem::path file = folder / kFileName;
  // O_CLOEXEC closes the descriptor across exec, so a launched child process does not go on
  // holding the lock.
  platform::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "cannot create " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting, which is what
  // selects the `busy` message.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error =
        errno == EWOULDBLOCK ? busy : "cannot lock " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(std::move(fd)));
}

std::optional<std::string> DataFolderLock::unwritable(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path at = std::filesystem::absolute(folder, error);
  if (error) {
    return error.message();
  }
  // A folder that cannot be looked into is "missing" too; the one it would
  // be made in then tells why.
  const std::filesystem::path whole = at;
  // Walks up to the nearest existing ancestor; has_relative_path stops at the root. For a missing
  // /data/a/b under an existing /data, `at` ends as /data and the message starts "it would be made
  // in /data: ".
  while (!std::filesystem::exists(at, error) && at.has_relative_path()) {
    at = at.parent_path();
  }
  const std::string where = at == whole ? "" : "it would be made in " + at.string() + ": ";
  if (!std::filesystem::is_directory(at, error)) {
    return where + at.string() + " is not a folder";
  }
  // Creating the lock file needs both write and search permission on the folder.
  if (access(at.c_str(), W_OK | X_OK) != 0) {
    return where + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace velmora
