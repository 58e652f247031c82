#pragma once
// An append-only store of text lines kept as bytes: the single source behind a
// long list (the event log, the message list). Appending is O(1) and never
// moves the lines already stored, so a run of days stays cheap. UI thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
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

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  std::string_view at(std::size_t i) const { return {index_[i].data, index_[i].size}; }

  // Bytes held by all lines together.
  std::size_t totalBytes() const noexcept { return totalBytes_; }

  // Told after every append, with the new line's index; one listener (the view).
  void setAppendListener(std::function<void(std::size_t)> listener) { listener_ = std::move(listener); }

 private:
  struct Line {
    const char* data;
    std::size_t size;
  };
  // Lines are packed one after another into chunks; a full chunk is left as it
  // is and a new one opened, so stored bytes never move and no append copies
  // the lines before it. A line longer than ownBlockSize gets a block of its
  // own, which bounds what a chunk can leave unused at its end.
  static constexpr std::size_t chunkSize = 256 * 1024;
  static constexpr std::size_t ownBlockSize = 16 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;  // chunks and own blocks alike, kept to the end
  char* chunk_ = nullptr;                        // the chunk being filled
  std::size_t chunkUsed_ = chunkSize;            // no chunk yet: the first short line opens one
  std::deque<Line> index_;
  std::size_t totalBytes_ = 0;
  std::function<void(std::size_t)> listener_;
};
