#pragma once
// Local wall-clock time stamps in the fixed, locale-independent forms the
// client writes: "2024-03-05 21:40:09" in the event log, "2024/03/05 21:40:09"
// in the decoder's diagnostic line, "2024-03-05-21:40:09" in log file names.

#include <ctime>
#include <string>

// Whole seconds only; the hour on the 24-hour clock; always 19 characters.
std::string formatLocalTime(std::time_t when, char dateSeparator, char dateTimeSeparator);

// The same for the current time.
std::string formatLocalTimeNow(char dateSeparator, char dateTimeSeparator);
