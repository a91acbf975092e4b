#include "VelmoraDemo/DataFolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::unique_ptr<DataFolderLock> DataFolderLock::take(const std::filesystem::path& folder,
                                                     const std::string& busy, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  std::filesystem::path file = folder / kFileName;
  platform::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "cannot create " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error =
        errno == EWOULDBLOCK ? busy : "cannot lock " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(std::move(fd)));
}

}  // namespace velmora
