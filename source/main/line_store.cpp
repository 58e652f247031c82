/*
 * Copies each line into memory that never moves, records its pointer and length in the index, then
 * tells the listener the new line's index.
 */
#include "line_store.h"

#include <cstring>

void LineStore::append(std::string_view text) {
  const char* stored = nullptr;
  if (text.size() > ownBlockSize) {
    auto block = std::make_unique_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    stored = block.get();
    blocks_.push_back(std::move(block));
  } else if (!text.empty()) {
    // With 100 bytes left, a 200-byte line opens a new chunk and those 100 bytes stay unused.
    if (chunkSize - chunkUsed_ < text.size()) {
      auto chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
      chunk_ = chunk.get();
      chunkUsed_ = 0;
      blocks_.push_back(std::move(chunk));
    }
    stored = chunk_ + chunkUsed_;
    std::memcpy(chunk_ + chunkUsed_, text.data(), text.size());
    chunkUsed_ += text.size();
  }
  // An empty line is indexed with a null pointer and size 0.
  index_.push_back(Line{stored, text.size()});
  totalBytes_ += text.size();
  if (listener_) listener_(index_.size() - 1);
}
