#pragma once
// Local wall-clock time stamps in the fixed, locale-independent forms the
// client writes: "2024-03-05 21:40:09" in the event log, "2024/03/05 21:40:09"
// in the decoder's diagnostic line, "2024-03-05-21:40:09" in log file names.

#include <cstddef>
#include <ctime>
#include <string>

// Whole seconds only; the hour on the 24-hour clock; always 19 characters.
std::string formatLocalTime(std::time_t when, char dateSeparator, char dateTimeSeparator);

// The same for the current time.
std::string formatLocalTimeNow(char dateSeparator, char dateTimeSeparator);
// The same, appended to `out`, which costs no allocation of its own.
void appendLocalTimeNow(std::string& out, char dateSeparator, char dateTimeSeparator);

// Every stamp's width.
inline constexpr std::size_t timeStampLength = 19;
