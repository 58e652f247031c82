#pragma once
// The event log: time-stamped lines of what the client wrote, read and what
// went wrong, kept for the whole run, shown on the log page and saved to a
// file. Off until the username page is first built; calls made while off
// leave no trace.

#include <atomic>
#include <string>
#include <string_view>

#include "platform/error.h"

class LineStore;

// Stored true by the username page build, on the UI thread; loaded by every
// thread that logs. Only ever goes from false to true.
extern std::atomic<bool> finishedInit;
static_assert(std::atomic<bool>::is_always_lock_free);

// Records one line: local time "YYYY-MM-DD HH:MM:SS", one blank, logString,
// then optionalErr's text if given. Callable from any thread; the time is taken
// here and the line is handed to the UI thread without waiting.
void logging(std::string_view logString, const MaybeError& optionalErr = std::nullopt);

// The texts of every recorded line, oldest first: what the log page shows and
// what a save writes. UI thread only.
LineStore& logSlice();

// The line logging() stores for a call: newString (the stamp and its blank),
// then logString, then the error's text.
std::string formEventLogLine(std::string_view newString, std::string_view logString, const MaybeError& optionalErr);
