#pragma once
// An append-only store of text lines kept as bytes: the single source behind a
// long list (the event log, the message list). Appending is O(1) amortised,
// and a run of weeks stays small: lines are packed into chunks, and a full
// chunk is sealed and compressed. Only reads of sealed lines (the rows being
// painted, a save) decompress, through a small cache. UI thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class LineStore {
 public:
  LineStore() = default;
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  void append(std::string_view text);

  std::size_t size() const noexcept { return sealedLines_ + open_.ends.size(); }
  bool empty() const noexcept { return size() == 0; }

  // The text of line i. The view points into the chunk being filled or into
  // the cache of decompressed chunks, so it stays valid only until the next
  // call of append, at or forEachLine on this store: copy or convert it first.
  std::string_view at(std::size_t i) const;

  // Every line in order, oldest first, each sealed chunk decompressed once and
  // outside the cache (a save neither evicts the rows in sight nor pays a
  // decompression per line). A view is valid only during its own call, and
  // `visit` must not append to this store.
  void forEachLine(const std::function<void(std::string_view)>& visit) const;

  // Bytes held by all lines together, as appended (not as stored).
  std::size_t totalBytes() const noexcept { return totalBytes_; }

  // Chunks sealed so far, their compressed size, and how often a sealed chunk
  // has been decompressed (reads that missed the cache, and walks): what the
  // compression and the cache save is seen here.
  std::size_t sealedChunks() const noexcept { return sealed_.size(); }
  std::size_t sealedBytes() const noexcept { return sealedBytes_; }  // compressed, all sealed chunks together
  std::size_t chunkUnpacks() const noexcept { return unpacks_; }

  // Told after every append, with the new line's index; one listener (the view).
  void setAppendListener(std::function<void(std::size_t)> listener) { listener_ = std::move(listener); }

  // A chunk is sealed once its bytes (texts and their encoded lengths) would
  // pass this; a line longer than a chunk is sealed in a chunk of its own.
  // 256 KiB of idle log lines compress in about 0.2 ms and decompress in
  // about 0.1 ms at the fast level, well inside one append's budget.
  static constexpr std::size_t chunkSize = 256 * 1024;
  // Decompressed chunks kept for reading: the rows in sight span at most two,
  // and a jump back and forth finds the others still there.
  static constexpr std::size_t cachedChunks = 4;

 private:
  // One chunk's bytes as plain text: every line's text one after another, and
  // where each one ends. The chunk being filled and the cached chunks alike.
  struct Plain {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::vector<std::uint32_t> ends;  // offset just past each line
  };
  // A sealed chunk is one compressed frame of its texts followed by their
  // lengths (variable-length integers), so a line feed inside a text stays a
  // byte of that text. About 40 bytes per chunk of some 6,000 log lines.
  struct Sealed {
    std::unique_ptr<char[]> frame;
    std::size_t frameBytes = 0;
    std::size_t textBytes = 0;
    std::size_t plainBytes = 0;  // texts and lengths
    std::size_t firstLine = 0;
  };
  struct CacheEntry {
    std::size_t chunk = SIZE_MAX;
    std::uint64_t lastUse = 0;
    Plain plain;
  };

  void seal(Plain& plain, std::size_t textBytes);
  const Plain& cached(std::size_t chunk) const;
  void unpack(std::size_t chunk, Plain& into) const;
  std::size_t linesIn(std::size_t chunk) const;
  static std::string_view lineOf(const Plain& plain, std::size_t k);

  std::vector<Sealed> sealed_;
  std::size_t sealedLines_ = 0;
  std::size_t sealedBytes_ = 0;
  Plain open_;                 // the chunk being filled: its bytes are allocated with its first line
  std::size_t openText_ = 0;   // text bytes in open_
  std::size_t openBytes_ = 0;  // and with the lengths' encoding, as it will be sealed
  std::size_t totalBytes_ = 0;
  mutable std::array<CacheEntry, cachedChunks> cache_;
  mutable std::uint64_t useClock_ = 0;
  mutable std::size_t unpacks_ = 0;
  std::function<void(std::size_t)> listener_;
};
