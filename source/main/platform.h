#pragma once
// The operating system's services that the client calls directly, in one
// place. The client is built and tested on Linux only (platform_posix.cpp); a
// port to another system (it was first meant for 64-bit Windows) replaces that
// one file. Qt, Asio and OpenSSL carry their own ports.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "main/error.h"

namespace platform {

// A wake-up that any thread can signal and the UI thread's event loop watches
// as a readable handle (a QSocketNotifier on it). Signals before the watcher
// clears it are merged into one.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  std::intptr_t handle() const noexcept { return handle_; }
  void signal() noexcept;  // any thread
  void clear() noexcept;   // the watching thread

 private:
  std::intptr_t handle_;
};

// The number of threads of this process.
std::uint64_t threadCount();

// Bytes that the C library's allocator has handed out and not taken back:
// small blocks in its arenas and the large ones it maps on its own.
std::uint64_t heapBytesInUse();

// A block of `size` bytes aligned to `alignment` (a power of two, at least the
// alignment of a pointer), or null when there is no memory; given back only
// with releaseAligned. Blocks of plain malloc go back with plain free on every
// system, but aligned ones need their own release on some (Windows pairs
// _aligned_malloc with _aligned_free), so the pair lives here.
void* allocateAligned(std::size_t size, std::size_t alignment) noexcept;
void releaseAligned(void* block) noexcept;

// `when` as local time; false for a time outside the calendar's range.
bool localTime(std::time_t when, std::tm& out);

// A file created (or emptied) in the working folder for writing, 0666 less the
// process's umask, closed when this goes. Errors read "open NAME: reason" and
// "write NAME: reason".
class NewFile {
 public:
  explicit NewFile(std::string name);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Why the file could not be created, or none.
  const MaybeError& openError() const noexcept { return openError_; }
  // Writes all of `bytes`: a short write (a signal, a nearly full disk) goes
  // on with the rest.
  MaybeError writeAll(std::string_view bytes);

 private:
  std::string name_;
  int fd_ = -1;
  MaybeError openError_;
};

// One line on standard error in one write, so that it never mixes with other
// output; nothing is left to report a failure to.
void writeStandardError(std::string_view line) noexcept;

}  // namespace platform
