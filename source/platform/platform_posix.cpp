// Linux: timerfd, /proc, glibc's mallinfo2, POSIX files, signals and time, renameat2.
#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

Error fileFailure(const char* operation, const std::string& fileName, int errorNumber) {
  return Error{std::string(operation) + " " + fileName + ": " + std::generic_category().message(errorNumber)};
}

// Writes all of `bytes` to `fd`, going on after a short write.
MaybeError writeAllTo(int fd, std::string_view bytes, const std::string& fileName) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fileFailure("write", fileName, errno);
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

// Tries for a free hidden name beside the file; another client saving into
// the same folder in the same second, or one that ended in the middle of a
// save, may hold the first few.
constexpr int partNameAttempts = 100;

}  // namespace

// A timer descriptor rather than an event descriptor: the thread that signals
// can set the wake-up for a moment to come without waking the watcher now.
WakeUp::WakeUp() : handle_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

WakeUp::~WakeUp() { ::close(static_cast<int>(handle_)); }

void WakeUp::signal() noexcept {
  // A zero time would disarm the timer; one nanosecond after the clock's start
  // has always passed, so it fires at once.
  const itimerspec at{.it_interval = {}, .it_value = {.tv_sec = 0, .tv_nsec = 1}};
  ::timerfd_settime(static_cast<int>(handle_), TFD_TIMER_ABSTIME, &at, nullptr);
}

void WakeUp::signalAt(std::chrono::steady_clock::time_point at) noexcept {
  // The steady clock is CLOCK_MONOTONIC here.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (since <= 0) {
    signal();
    return;
  }
  const itimerspec when{.it_interval = {},
                        .it_value = {.tv_sec = static_cast<time_t>(since / 1'000'000'000),
                                     .tv_nsec = static_cast<long>(since % 1'000'000'000)}};
  ::timerfd_settime(static_cast<int>(handle_), TFD_TIMER_ABSTIME, &when, nullptr);
}

void WakeUp::clear() noexcept {
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(handle_), &expirations, sizeof expirations);
}

std::uint64_t heapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}

void* allocateAligned(std::size_t size, std::size_t alignment) noexcept {
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void releaseAligned(void* block) noexcept { std::free(block); }

bool localTime(std::time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }

WholeFile::WholeFile(std::string name) : name_(std::move(name)) {
  // Opened as the in-place create would open it, but without creating or
  // emptying anything, so that a refusal reads as it always has ("open NAME:
  // Is a directory", "Permission denied") and says what the name holds now.
  struct stat earlier {};
  const int probe = ::open(name_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (probe >= 0) {
    const bool statted = ::fstat(probe, &earlier) == 0;
    ::close(probe);
    if (!statted || !S_ISREG(earlier.st_mode) || earlier.st_nlink != 1) {
      openInPlace();
      return;
    }
  } else if (errno == ELOOP) {
    openInPlace();  // a symbolic link
    return;
  } else if (errno == ENOENT) {
    nameWasFree_ = true;
  } else {
    openError_ = fileFailure("open", name_, errno);
    return;
  }

  // The hidden name keeps the file's own name in it, so that a folder that
  // refuses the name (colons) refuses it at this create, as before.
  const std::string stem = "." + name_ + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < partNameAttempts; ++attempt) {
    std::string partName = stem + std::to_string(attempt);
    fd_ = ::open(partName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      partName_ = std::move(partName);
      break;
    }
    if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    openError_ = fileFailure("open", name_, errno);
    return;
  }
  if (nameWasFree_) return;

  // An earlier file keeps its mode, as emptying it in place would; one owned
  // by another user or group is written in place, which keeps its owner.
  struct stat part {};
  if (::fstat(fd_, &part) != 0 || part.st_uid != earlier.st_uid || part.st_gid != earlier.st_gid) {
    removePart();
    openInPlace();
    return;
  }
  if (::fchmod(fd_, earlier.st_mode & 07777) != 0) {
    openError_ = fileFailure("open", name_, errno);
    removePart();
  }
}

WholeFile::~WholeFile() {
  removePart();
  // A failed close has nothing left to tell the user.
  if (fd_ >= 0) ::close(fd_);
}

void WholeFile::openInPlace() {
  fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) openError_ = fileFailure("open", name_, errno);
}

void WholeFile::removePart() noexcept {
  if (partName_.empty()) return;
  ::unlink(partName_.c_str());
  partName_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

MaybeError WholeFile::writeWhole(std::string_view bytes) {
  if (fd_ < 0) return openError_ ? openError_ : fileFailure("write", name_, EBADF);
  if (MaybeError err = writeAllTo(fd_, bytes, name_)) {
    removePart();
    return err;
  }
  if (partName_.empty()) return std::nullopt;

  // On the disk before it takes the name: after a crash the name must not
  // stand on a file whose bytes never reached the disk.
  if (::fsync(fd_) != 0) {
    MaybeError err = fileFailure("write", name_, errno);
    removePart();
    return err;
  }
  int renamed = ::renameat2(AT_FDCWD, partName_.c_str(), AT_FDCWD, name_.c_str(), nameWasFree_ ? RENAME_NOREPLACE : 0);
  // A file system or kernel without the no-replace rename: the name was free
  // a moment ago.
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS) && nameWasFree_) {
    renamed = ::rename(partName_.c_str(), name_.c_str());
  }
  if (renamed != 0) {
    MaybeError err = fileFailure("rename", name_, errno);
    removePart();
    return err;
  }
  partName_.clear();
  return std::nullopt;
}

void failWritesPastFileSizeLimit() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void writeStandardError(std::string_view line) noexcept {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
