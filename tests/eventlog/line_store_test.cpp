// The store behind the log view, the saved log file and the message list.

#include "eventlog/line_store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Deterministic lines of varied length whose bytes say which line they are.
std::string lineNumber(std::size_t i, std::size_t length) {
  std::string text = std::to_string(i) + ":";
  text.resize(length, static_cast<char>('a' + i % 26));
  return text;
}

// What a save writes: every line followed by one line feed.
std::string joined(const LineStore& store) {
  std::string out;
  store.forEachLine([&out](std::string_view line) {
    out += line;
    out += '\n';
  });
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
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
  EXPECT_GT(store.sealedChunks(), 40u);
  // Sealed chunks are kept compressed: these lines are mostly one letter repeated.
  EXPECT_LT(store.sealedBytes(), bytes / 10);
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
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    store.append(lineNumber(i, lengths[i]));
    // Readable at once, whether it went into the chunk being filled or was
    // sealed in a chunk of its own.
    ASSERT_EQ(store.at(i), lineNumber(i, lengths[i])) << "line " << i;
  }
  ASSERT_EQ(store.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(store.at(i), lineNumber(i, lengths[i])) << "line " << i;
  }
  // Backwards, so every read goes to another chunk than the one before it.
  for (std::size_t i = lengths.size(); i-- > 0;) {
    EXPECT_EQ(store.at(i), lineNumber(i, lengths[i])) << "line " << i;
  }
}

TEST(LineStore, KeepsRawBytesInTheOpenChunkAndOnceSealed) {
  LineStore store;
  const std::string bytes("a\0b\xff\n\r\x01", 7);
  store.append(bytes);
  store.append("\n");
  store.append("");
  EXPECT_EQ(store.at(0), bytes);
  EXPECT_EQ(store.at(1), "\n");
  EXPECT_EQ(store.at(2), "");
  EXPECT_EQ(store.totalBytes(), 8u);
  EXPECT_EQ(store.sealedChunks(), 0u);

  while (store.sealedChunks() == 0) store.append(std::string(1000, '\n'));
  EXPECT_EQ(store.at(0), bytes);
  EXPECT_EQ(store.at(1), "\n");
  EXPECT_EQ(store.at(2), "");
  EXPECT_EQ(store.at(3), std::string(1000, '\n'));
}

TEST(LineStore, SealsAChunkWhenItsTextsAndLengthsWouldPassItsSize) {
  // A line of 99 bytes costs 100 with its length: 2621 lines fill 262,100 of
  // the chunk's 262,144 bytes, and the next one no longer fits.
  constexpr std::size_t fitting = LineStore::chunkSize / 100;
  LineStore store;
  for (std::size_t i = 0; i < fitting; ++i) store.append(lineNumber(i, 99));
  EXPECT_EQ(store.sealedChunks(), 0u);
  store.append(lineNumber(fitting, 99));
  EXPECT_EQ(store.sealedChunks(), 1u);

  // Lines long enough for a two-byte length are counted as such.
  LineStore wide;
  constexpr std::size_t wideFitting = LineStore::chunkSize / 200;
  for (std::size_t i = 0; i < wideFitting; ++i) wide.append(lineNumber(i, 198));
  EXPECT_EQ(wide.sealedChunks(), 0u);
  wide.append(lineNumber(wideFitting, 198));
  EXPECT_EQ(wide.sealedChunks(), 1u);

  // Empty lines take a byte each for their length, so even they fill a chunk.
  LineStore blank;
  for (std::size_t i = 0; i <= LineStore::chunkSize; ++i) blank.append("");
  EXPECT_EQ(blank.sealedChunks(), 1u);
  EXPECT_EQ(blank.at(0), "");
  EXPECT_EQ(blank.at(LineStore::chunkSize), "");

  // A line of its own chunk seals the lines before it first.
  LineStore mixed;
  mixed.append("before");
  mixed.append(std::string(LineStore::chunkSize, 'L'));
  mixed.append("after");
  EXPECT_EQ(mixed.sealedChunks(), 2u);
  EXPECT_EQ(mixed.at(0), "before");
  EXPECT_EQ(mixed.at(1), std::string(LineStore::chunkSize, 'L'));
  EXPECT_EQ(mixed.at(2), "after");
}

TEST(LineStore, ReadsAcrossAChunkEdge) {
  LineStore store;
  std::vector<std::size_t> edges;  // the first line of each chunk after the first, the open one included
  for (std::size_t i = 0; edges.size() < 3 || i <= edges.back() + 1; ++i) {
    const std::size_t sealedBefore = store.sealedChunks();
    store.append(lineNumber(i, 30 + i % 90));
    // The line that did not fit sealed the chunk before it and opened the next.
    if (store.sealedChunks() != sealedBefore) edges.push_back(i);
  }
  ASSERT_EQ(edges.size(), 3u);
  for (const std::size_t edge : edges) {
    // Back and forth over the edge.
    for (const std::size_t line : {edge - 1, edge, edge - 1, edge + 1, edge - 2, edge}) {
      EXPECT_EQ(store.at(line), lineNumber(line, 30 + line % 90)) << "line " << line << " near " << edge;
    }
  }
}

TEST(LineStore, ChunkBeingFilledIsReadWithoutDecompressing) {
  LineStore store;
  for (std::size_t i = 0; i < 1000; ++i) store.append(lineNumber(i, 50));
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(store.at(i), lineNumber(i, 50));
  EXPECT_EQ(store.sealedChunks(), 0u);
  EXPECT_EQ(store.chunkUnpacks(), 0u);
}

TEST(LineStore, CacheKeepsTheMostRecentlyReadChunks) {
  LineStore store;
  std::vector<std::size_t> firstLines;  // of every sealed chunk
  std::size_t i = 0;
  while (store.sealedChunks() <= LineStore::cachedChunks + 1) {
    const std::size_t sealedBefore = store.sealedChunks();
    store.append(lineNumber(i, 70));
    if (firstLines.size() == sealedBefore) firstLines.push_back(i);
    ++i;
  }
  auto read = [&](std::size_t chunk) {
    const std::size_t line = firstLines[chunk] + 7;
    EXPECT_EQ(store.at(line), lineNumber(line, 70));
  };
  auto unpacksFor = [&](std::initializer_list<std::size_t> chunks) {
    const std::size_t before = store.chunkUnpacks();
    for (const std::size_t chunk : chunks) read(chunk);
    return store.chunkUnpacks() - before;
  };

  // Each sealed chunk is decompressed once, however many of its rows are read.
  EXPECT_EQ(unpacksFor({0, 0, 0}), 1u);
  static_assert(LineStore::cachedChunks == 4);
  EXPECT_EQ(unpacksFor({1, 2, 3}), 3u);
  EXPECT_EQ(unpacksFor({0, 1, 2, 3, 3, 0}), 0u);
  // A fifth chunk pushes out the one read longest ago (1), not the most used.
  EXPECT_EQ(unpacksFor({4}), 1u);
  EXPECT_EQ(unpacksFor({0, 2, 3, 4}), 0u);
  EXPECT_EQ(unpacksFor({1}), 1u);
  // A walk of every line does not disturb the cache.
  joined(store);
  EXPECT_EQ(unpacksFor({2, 3, 4, 1}), 0u);
}

TEST(LineStore, WalkDecompressesEachSealedChunkOnce) {
  LineStore store;
  std::vector<std::string> plain;
  for (std::size_t i = 0; store.sealedChunks() < 5; ++i) {
    plain.push_back(lineNumber(i, 20 + i % 200));
    store.append(plain.back());
  }
  const std::size_t before = store.chunkUnpacks();
  EXPECT_EQ(joined(store), joined(plain));
  EXPECT_EQ(store.chunkUnpacks() - before, store.sealedChunks());
}

// Random lines (empty ones, line feeds and every byte value inside, lengths
// around the one-byte and two-byte length encodings, now and then one longer
// than a chunk), random reads while they are added, then every line read
// back and walked, all against a plain vector of the same texts.
TEST(LineStore, MatchesAPlainVectorOfTheSameTexts) {
  std::mt19937_64 random(20261213);
  auto pick = [&random](std::size_t below) { return static_cast<std::size_t>(random() % below); };
  LineStore store;
  std::vector<std::string> plain;
  constexpr std::size_t count = 40'000;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = 20 + pick(80);
    const std::size_t kind = pick(1000);
    if (kind < 100) {
      length = 0;
    } else if (kind < 200) {
      length = 126 + pick(4);
    } else if (kind < 400) {
      length = pick(2'000);
    } else if (kind < 410) {
      length = 16'380 + pick(8);
    } else if (kind == 410) {
      length = LineStore::chunkSize - 25'000 + pick(50'000);
    }
    std::string text(length, '\0');
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k % 8 == 0) bits = random();
      const auto byte = static_cast<unsigned char>(bits >> (k % 8 * 8));
      text[k] = byte % 8 == 0 ? '\n' : static_cast<char>(byte);
    }
    store.append(text);
    plain.push_back(std::move(text));

    if (pick(20) == 0) {
      const std::size_t line = pick(plain.size());
      ASSERT_EQ(store.at(line), plain[line]) << "line " << line << " after " << plain.size();
    }
  }
  ASSERT_GT(store.sealedChunks(), 20u);
  ASSERT_EQ(store.size(), plain.size());
  std::size_t bytes = 0;
  for (const std::string& text : plain) bytes += text.size();
  EXPECT_EQ(store.totalBytes(), bytes);

  for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(store.at(i), plain[i]) << "line " << i;
  for (int n = 0; n < 2'000; ++n) {
    const std::size_t line = pick(plain.size());
    ASSERT_EQ(store.at(line), plain[line]) << "line " << line;
  }
  EXPECT_EQ(joined(store), joined(plain));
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
  EXPECT_EQ(told[2].second, std::string(300'000, 'x'));
}

}  // namespace
