#pragma once

namespace platform {

// Owns one open file descriptor and closes it when destroyed or replaced.
// Movable, not copyable; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it held and takes `fd`.
  void reset(int fd = -1);
  // Closes what it held now; answers false when closing failed (a write
  // the system had still to finish, say), true when it held nothing.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace platform
