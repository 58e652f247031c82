// The store behind the log view, the saved log file and the message list.

#include "main/line_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Deterministic lines of varied length whose bytes say which line they are.
std::string lineNumber(std::size_t i, std::size_t length) {
  std::string text = std::to_string(i) + ":";
  text.resize(length, static_cast<char>('a' + i % 26));
  return text;
}

TEST(LineStore, KeepsManyLinesAcrossManyChunksInOrder) {
  LineStore store;
  constexpr std::size_t count = 200'000;  // some 14 MB: dozens of chunks
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = lineNumber(i, 40 + i % 60);
    bytes += text.size();
    store.append(text);
  }
  ASSERT_EQ(store.size(), count);
  EXPECT_EQ(store.totalBytes(), bytes);
  std::size_t firstWrong = count;
  for (std::size_t i = 0; i < count && firstWrong == count; ++i) {
    if (store.at(i) != lineNumber(i, 40 + i % 60)) firstWrong = i;
  }
  EXPECT_EQ(firstWrong, count) << "line " << firstWrong << " reads " << store.at(firstWrong);
}

TEST(LineStore, LongLinesAndLinesAtAChunkEndStayWhole) {
  // Lengths chosen around the packing: empty lines, lines that stop filling a
  // chunk short of its end, lines larger than a chunk, and short lines after them.
  const std::vector<std::size_t> lengths = {0,       1,         70, 16 * 1024, 16 * 1024 + 1, 100'000,        100'000,
                                            100'000, 300'000,   0,  5,         256 * 1024,    256 * 1024 + 1, 3,
                                            70,      1'000'000, 70};
  LineStore store;
  std::vector<std::string_view> views;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    store.append(lineNumber(i, lengths[i]));
    views.push_back(store.at(i));
  }
  ASSERT_EQ(store.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(store.at(i), lineNumber(i, lengths[i])) << "line " << i;
    // Stored bytes never move: what was handed out earlier still holds.
    EXPECT_EQ(views[i], lineNumber(i, lengths[i])) << "line " << i;
  }
}

TEST(LineStore, KeepsRawBytes) {
  LineStore store;
  const std::string bytes("a\0b\xff\n\r\x01", 7);
  store.append(bytes);
  EXPECT_EQ(store.at(0), bytes);
  EXPECT_EQ(store.totalBytes(), 7u);
}

TEST(LineStore, TellsTheListenerAfterEachAppendWithTheNewIndex) {
  LineStore store;
  store.append("before the listener");
  std::vector<std::pair<std::size_t, std::string>> told;
  store.setAppendListener([&](std::size_t index) {
    // The line is readable by the time the listener hears of it.
    told.emplace_back(index, std::string(store.at(index)));
    EXPECT_EQ(store.size(), index + 1);
  });
  store.append("one");
  store.append("");
  store.append(std::string(300'000, 'x'));
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], (std::pair<std::size_t, std::string>{1, "one"}));
  EXPECT_EQ(told[1], (std::pair<std::size_t, std::string>{2, ""}));
  EXPECT_EQ(told[2].first, 3u);
  EXPECT_EQ(told[2].second.size(), 300'000u);
}

}  // namespace
