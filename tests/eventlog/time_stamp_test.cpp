// Time stamps: local time, fixed digits, whole seconds.

#include "eventlog/time_stamp.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdlib>

#include "support/wait_for.h"

namespace {

class TimeStamp : public ::testing::Test {
 protected:
  // A fixed zone half an hour off whole hours and without summer time, so a
  // stamp in UTC or off by the offset cannot pass, and the results do not
  // depend on the machine's zone.
  static void SetUpTestSuite() {
    ::setenv("TZ", "<+0530>-05:30", 1);
    ::tzset();
  }

  static std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = 0;
    return std::mktime(&fields);
  }
};

TEST_F(TimeStamp, IsLocalTimeWithFixedWidthFields) {
  struct Case {
    std::time_t when;
    char dateSeparator, dateTimeSeparator;
    const char* text;
  };
  const Case cases[] = {
      {0, '-', ' ', "1970-01-01 05:30:00"},                                 // the zone's offset is applied
      {localTime(2024, 3, 5, 21, 40, 9), '-', ' ', "2024-03-05 21:40:09"},  // 9 in the evening is 21
      {localTime(2024, 3, 5, 9, 7, 2), '-', ' ', "2024-03-05 09:07:02"},    // zero padding everywhere
      {localTime(2024, 1, 1, 0, 0, 0), '-', ' ', "2024-01-01 00:00:00"},    // midnight is 00
      {localTime(2023, 12, 31, 23, 59, 59), '-', ' ', "2023-12-31 23:59:59"},
      {localTime(2024, 2, 29, 12, 0, 59), '-', ' ', "2024-02-29 12:00:59"},
      {localTime(2025, 3, 7, 14, 5, 9), '/', ' ', "2025/03/07 14:05:09"},   // the diagnostic line's form
      {localTime(2024, 3, 5, 21, 40, 9), '-', '-', "2024-03-05-21:40:09"},  // the log file name's form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLocalTime(c.when, c.dateSeparator, c.dateTimeSeparator), c.text);
  }
}

TEST_F(TimeStamp, NowIsTheCurrentSecondInTheFormAskedFor) {
  const std::time_t start = std::time(nullptr);
  // Asked for in turn within one second: each form must come back as asked,
  // not as the form made just before.
  const std::string log = formatLocalTimeNow('-', ' ');
  const std::string diagnostic = formatLocalTimeNow('/', ' ');
  const std::string fileName = formatLocalTimeNow('-', '-');
  const std::string logAgain = formatLocalTimeNow('-', ' ');
  const std::time_t end = std::time(nullptr);

  EXPECT_GE(log, formatLocalTime(start, '-', ' '));
  EXPECT_LE(logAgain, formatLocalTime(end + 1, '-', ' '));
  EXPECT_GE(diagnostic, formatLocalTime(start, '/', ' '));
  EXPECT_LE(diagnostic, formatLocalTime(end + 1, '/', ' '));
  EXPECT_EQ(diagnostic[4], '/');
  EXPECT_EQ(diagnostic[7], '/');
  EXPECT_EQ(fileName[4], '-');
  EXPECT_EQ(fileName[10], '-');
  EXPECT_EQ(logAgain[4], '-');
  EXPECT_EQ(logAgain[10], ' ');
}

TEST_F(TimeStamp, NowFollowsTheClockIntoTheNextSecond) {
  // The stamp is kept per thread for the current second; it must not outlive it.
  const std::string first = formatLocalTimeNow('-', ' ');
  std::string later;
  ASSERT_TRUE(waitFor(
      [&] {
        later = formatLocalTimeNow('-', ' ');
        return later != first;
      },
      std::chrono::seconds(3)));
  EXPECT_GT(later, first);
}

}  // namespace
