// Linux: eventfd, /proc, glibc's mallinfo2, POSIX files and time.
#include "main/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace platform {

namespace {

// fileFailure("open", "log.txt", ENOENT) gives "open log.txt: No such file or directory".
Error fileFailure(const char* operation, const std::string& fileName, int errorNumber) {
  return Error{std::string(operation) + " " + fileName + ": " + std::generic_category().message(errorNumber)};
}

}  // namespace

// Non-blocking, so clear on a counter already at zero returns at once instead of stalling the
// watching thread.
WakeUp::WakeUp() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeUp::~WakeUp() { ::close(static_cast<int>(handle_)); }

void WakeUp::signal() noexcept {
  // Each signal adds 1 to the eventfd counter, and any non-zero counter makes the handle readable.
  const std::uint64_t one = 1;
  // eventfd writes of 8 bytes do not fail short; a full counter would need
  // 2^64 - 1 pending wake-ups.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

void WakeUp::clear() noexcept {
  std::uint64_t wakeUps = 0;
  // One read returns the whole counter and resets it to zero, which merges all pending signals
  // into one wake-up; on a zero counter it fails with EAGAIN and changes nothing.
  [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(handle_), &wakeUps, sizeof wakeUps);
}

std::uint64_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests for the prefix, substr(8) skips "Threads:", and stoull skips the
    // whitespace before the number.
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::stoull(line.substr(8));
      } catch (...) {
        // A malformed count falls through to counting the task directories.
        break;
      }
    }
  }
  // Without the status line, one directory per thread.
  std::uint64_t count = 0;
  std::error_code ec;
  // An error stops the count where it stands, so a directory that cannot be opened gives 0.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::uint64_t heapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes in use in the arenas, and hblkhd counts bytes in separately mapped
  // blocks.
  return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}

void* allocateAligned(std::size_t size, std::size_t alignment) noexcept {
  void* block = nullptr;
  // posix_memalign returns an error number instead of setting errno, and any non-zero result
  // yields null.
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void releaseAligned(void* block) noexcept { std::free(block); }

bool localTime(std::time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }

NewFile::NewFile(std::string name) : name_(std::move(name)) {
  // O_TRUNC empties an existing file, the 0666 mode is reduced by the umask, and O_CLOEXEC keeps
  // the descriptor out of child processes.
  fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) openError_ = fileFailure("open", name_, errno);
}

NewFile::~NewFile() {
  // A failed close has nothing left to tell the user.
  if (fd_ >= 0) ::close(fd_);
}

MaybeError NewFile::writeAll(std::string_view bytes) {
  // A file that never opened reports its open error again on every write.
  if (fd_ < 0) return openError_;
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written < 0) {
      // A write interrupted by a signal before writing anything is retried.
      if (errno == EINTR) continue;
      return fileFailure("write", name_, errno);
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

void writeStandardError(std::string_view line) noexcept {
  // A short or failed write is ignored, since there is nowhere left to report it.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
