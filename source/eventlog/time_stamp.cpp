#include "eventlog/time_stamp.h"

#include "platform/platform.h"

namespace {

// Plain digits written by hand: strftime and streams follow the user's locale,
// and the log must read the same everywhere.
void putDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string formatLocalTime(std::time_t when, char dateSeparator, char dateTimeSeparator) {
  std::tm local{};
  if (!platform::localTime(when, local)) {
    // Only a time outside the calendar's range gets here: all zeros, still 19
    // characters wide.
    local = std::tm{};
    local.tm_year = -1900;
    local.tm_mon = -1;
  }
  // Years outside 0..9999 do not occur on a running clock; clamp them rather
  // than break the fixed width.
  int year = local.tm_year + 1900;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;

  std::string text(timeStampLength, ' ');
  char* p = text.data();
  putDigits(p, year, 4);
  p[4] = dateSeparator;
  putDigits(p + 5, local.tm_mon + 1, 2);
  p[7] = dateSeparator;
  putDigits(p + 8, local.tm_mday, 2);
  p[10] = dateTimeSeparator;
  putDigits(p + 11, local.tm_hour, 2);
  p[13] = ':';
  putDigits(p + 14, local.tm_min, 2);
  p[16] = ':';
  // A leap second (60) is written as it comes.
  putDigits(p + 17, local.tm_sec, 2);
  return text;
}

std::string formatLocalTimeNow(char dateSeparator, char dateTimeSeparator) {
  std::string text;
  appendLocalTimeNow(text, dateSeparator, dateTimeSeparator);
  return text;
}

void appendLocalTimeNow(std::string& out, char dateSeparator, char dateTimeSeparator) {
  // Whole seconds: the fraction is dropped, never rounded up.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::time_t second = now.tv_sec;

  // Every thread that logs stamps each of its lines; most lines of one thread
  // fall in the same second as the one before, so the formatted stamp is kept
  // per thread and the time-zone lookup runs once a second at most.
  struct Cached {
    std::time_t second = -1;
    char dateSeparator = 0;
    char dateTimeSeparator = 0;
    std::string text;
  };
  thread_local Cached cached;
  if (cached.second != second || cached.dateSeparator != dateSeparator ||
      cached.dateTimeSeparator != dateTimeSeparator) {
    cached.text = formatLocalTime(second, dateSeparator, dateTimeSeparator);
    cached.second = second;
    cached.dateSeparator = dateSeparator;
    cached.dateTimeSeparator = dateTimeSeparator;
  }
  out += cached.text;
}
