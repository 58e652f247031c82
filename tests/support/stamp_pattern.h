#pragma once
// Checks shared by the suites that read event-log lines.

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

// "2024-03-05 21:40:09 ": the stamp and its blank in front of every line.
inline constexpr std::size_t stampedPrefixLength = 20;

inline bool hasEventLogStamp(std::string_view line) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  return line.size() >= stampedPrefixLength &&
         std::regex_match(std::string(line.substr(0, stampedPrefixLength)), stamp);
}
