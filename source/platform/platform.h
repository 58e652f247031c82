#pragma once
// The operating system's services that the client calls directly, in one
// place. The client is built and tested on Linux only (platform_posix.cpp); a
// port to another system (it was first meant for 64-bit Windows) replaces that
// one file. Qt, Asio and OpenSSL carry their own ports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// A wake-up that any thread can signal, at once or for a later moment, and the
// UI thread's event loop watches as a readable handle (a QSocketNotifier on
// it). It becomes readable when the moment set last has come; clear() makes it
// unreadable again. Setting a moment replaces the one set before.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  std::intptr_t handle() const noexcept { return handle_; }
  void signal() noexcept;                                            // any thread
  void signalAt(std::chrono::steady_clock::time_point at) noexcept;  // any thread
  void clear() noexcept;                                             // the watching thread

 private:
  std::intptr_t handle_;
};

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

// A file in the working folder (`name` holds no folder) that gets its whole
// content at once or keeps what it held: a save that fails part way (a full
// disk) must not leave a truncated file that reads as a saved log. The bytes go
// to a hidden file beside it, which takes the name only once all of them are on
// the disk and is removed on every failure and when this goes unfinished.
//
// On success the name, bytes and mode are those of a file created (or emptied)
// in place: a new file gets 0666 less the process's umask, an earlier file of
// that name keeps its mode. A name that is not a plain file of its own (a
// symbolic link, a file with other hard links, a device) or that belongs to
// another owner is written in place as before, since putting a new file under
// it would cut it off from what it points at; such a save can still fail part
// way. Errors read "open NAME: reason", "write NAME: reason" and, when the
// finished file cannot take the name, "rename NAME: reason".
class WholeFile {
 public:
  explicit WholeFile(std::string name);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Why the file could not be created, or none.
  const MaybeError& openError() const noexcept { return openError_; }
  // Writes all of `bytes` (a short write, after a signal or on a nearly full
  // disk, goes on with the rest) and puts the file under its name. Once.
  MaybeError writeWhole(std::string_view bytes);

 private:
  void openInPlace();
  void removePart() noexcept;

  std::string name_;
  // The hidden file the bytes go to first; empty when writing in place or
  // once it has taken the name.
  std::string partName_;
  // Nothing held the name at the open: the finished file must not replace
  // whatever took it meanwhile.
  bool nameWasFree_ = false;
  int fd_ = -1;
  MaybeError openError_;
};

// From now on a write that would take a file past the process's file-size
// limit (ulimit -f, RLIMIT_FSIZE) fails with EFBIG ("File too large"), as one
// on a full disk fails with ENOSPC, instead of ending the whole process and
// the session's log with it (the system's default, SIGXFSZ, kills). It sets
// the process's disposition of that signal, so start-up calls it once, before
// anything writes a file; programs started from the client would inherit it,
// but the client starts none.
void failWritesPastFileSizeLimit() noexcept;

// One line on standard error in one write, so that it never mixes with other
// output; nothing is left to report a failure to.
void writeStandardError(std::string_view line) noexcept;

}  // namespace platform
