/*
 * Claims a data folder for one run of the app by holding an exclusive `flock` on a file inside it.
 * The lock lasts as long as the returned object keeps the descriptor open.
 */
#include "VelmoraApp/DataFolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::unique_ptr<DataFolderLock> DataFolderLock::take(const std::filesystem::path& folder,
                                                     std::string& error) {
  // A failure to create the folder is ignored here; the `open` below then fails and reports it.
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  std::filesystem::path file = folder / kFileName;
  // `O_CLOEXEC` keeps child processes from inheriting the descriptor, and with it the lock.
  platform::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "cannot create " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // `LOCK_NB` fails at once with `EWOULDBLOCK` when another holder has the lock, instead of
  // waiting.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? "another run of the app is using the data folder " + folder.string() +
                      "; wait for it to end, or give this run a folder of its "
                      "own with TRAILKEEP_HOME"
                : "cannot lock " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(std::move(fd)));
}

}  // namespace velmora
