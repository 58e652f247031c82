#include "eventlog/line_store.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The fastest regular level: a chunk of log lines still shrinks some 60
// times, and sealing stays a fraction of a millisecond on the UI thread.
constexpr int compressionLevel = 1;

// A line's length in the sealed chunk: seven bits a byte, low bits first, the
// top bit set on every byte but the last. Most lines are shorter than 128
// bytes, so most lengths take one byte before compression. Ten lines of our
// own in place of a library: nothing on the system offers it as a call.
constexpr std::size_t maxLengthBytes = 5;  // a 32-bit length

std::size_t lengthBytes(std::size_t length) {
  std::size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

char* putLength(char* out, std::uint32_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

const char* getLength(const char* in, const char* end, std::uint32_t& length) {
  length = 0;
  for (int shift = 0; in < end && shift < 35; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    length |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return in;
  }
  throw std::runtime_error("line store: a sealed chunk's lengths are cut short");
}

// zstd's working state is the costly part (about 570 KB to compress, 95 KB to
// decompress, against a few KB of compressed text per chunk), so one pair per
// thread serves every store on it, made on first use and reused: a store
// seals and reads on the one thread it lives on.
struct ZstdContexts {
  ZSTD_CCtx* compress = nullptr;
  ZSTD_DCtx* decompress = nullptr;
  ZstdContexts() = default;
  ZstdContexts(const ZstdContexts&) = delete;
  ZstdContexts& operator=(const ZstdContexts&) = delete;
  ~ZstdContexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

ZstdContexts& zstdContexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

ZSTD_CCtx* compressor() {
  ZstdContexts& contexts = zstdContexts();
  if (contexts.compress == nullptr) contexts.compress = ZSTD_createCCtx();
  if (contexts.compress == nullptr) throw std::bad_alloc();
  return contexts.compress;
}

ZSTD_DCtx* decompressor() {
  ZstdContexts& contexts = zstdContexts();
  if (contexts.decompress == nullptr) contexts.decompress = ZSTD_createDCtx();
  if (contexts.decompress == nullptr) throw std::bad_alloc();
  return contexts.decompress;
}

}  // namespace

void LineStore::append(std::string_view text) {
  // Offsets inside a chunk are 32 bits: four times the longest frame the
  // protocol can carry, rendered as text, is far below that.
  if (text.size() > UINT32_MAX) throw std::length_error("line store: a line longer than 4 GiB");
  const std::size_t cost = text.size() + lengthBytes(text.size());

  if (openBytes_ + cost > chunkSize && !open_.ends.empty()) {
    seal(open_, openText_);
    open_.ends.clear();
    openText_ = 0;
    openBytes_ = 0;
  }

  if (cost > chunkSize) {
    // Too long for any chunk: sealed at once in one of its own, after the
    // lines before it.
    Plain alone;
    alone.capacity = text.size() + maxLengthBytes;
    alone.bytes = std::make_unique_for_overwrite<char[]>(alone.capacity);
    std::memcpy(alone.bytes.get(), text.data(), text.size());
    alone.ends.push_back(static_cast<std::uint32_t>(text.size()));
    seal(alone, text.size());
  } else {
    if (!open_.bytes) {
      open_.capacity = chunkSize;
      open_.bytes = std::make_unique_for_overwrite<char[]>(chunkSize);
    }
    std::memcpy(open_.bytes.get() + openText_, text.data(), text.size());
    openText_ += text.size();
    openBytes_ += cost;
    open_.ends.push_back(static_cast<std::uint32_t>(openText_));
  }

  totalBytes_ += text.size();
  if (listener_) listener_(size() - 1);
}

void LineStore::seal(Plain& plain, std::size_t textBytes) {
  // The lengths go right after the texts: the chunk was closed before they
  // would pass its capacity.
  char* out = plain.bytes.get() + textBytes;
  std::uint32_t start = 0;
  for (const std::uint32_t end : plain.ends) {
    out = putLength(out, end - start);
    start = end;
  }
  const auto plainBytes = static_cast<std::size_t>(out - plain.bytes.get());

  const std::size_t bound = ZSTD_compressBound(plainBytes);
  const auto scratch = std::make_unique_for_overwrite<char[]>(bound);
  const std::size_t frameBytes =
      ZSTD_compressCCtx(compressor(), scratch.get(), bound, plain.bytes.get(), plainBytes, compressionLevel);
  if (ZSTD_isError(frameBytes)) {
    throw std::runtime_error(std::string("line store: cannot compress a chunk: ") + ZSTD_getErrorName(frameBytes));
  }

  // Kept at its own size: the scratch is as large as the plain chunk.
  Sealed sealed;
  sealed.frame = std::make_unique_for_overwrite<char[]>(frameBytes);
  std::memcpy(sealed.frame.get(), scratch.get(), frameBytes);
  sealed.frameBytes = frameBytes;
  sealed.textBytes = textBytes;
  sealed.plainBytes = plainBytes;
  sealed.firstLine = sealedLines_;
  sealed_.push_back(std::move(sealed));
  sealedLines_ += plain.ends.size();
  sealedBytes_ += frameBytes;
}

std::string_view LineStore::at(std::size_t i) const {
  if (i >= sealedLines_) return lineOf(open_, i - sealedLines_);
  // The last chunk whose first line is at or before i.
  const auto after = std::upper_bound(sealed_.begin(), sealed_.end(), i,
                                      [](std::size_t line, const Sealed& chunk) { return line < chunk.firstLine; });
  const auto chunk = static_cast<std::size_t>(after - sealed_.begin()) - 1;
  return lineOf(cached(chunk), i - sealed_[chunk].firstLine);
}

void LineStore::forEachLine(const std::function<void(std::string_view)>& visit) const {
  Plain scratch;
  for (std::size_t chunk = 0; chunk < sealed_.size(); ++chunk) {
    unpack(chunk, scratch);
    for (std::size_t k = 0; k < scratch.ends.size(); ++k) visit(lineOf(scratch, k));
  }
  for (std::size_t k = 0; k < open_.ends.size(); ++k) visit(lineOf(open_, k));
}

const LineStore::Plain& LineStore::cached(std::size_t chunk) const {
  CacheEntry* leastRecent = &cache_.front();
  for (CacheEntry& entry : cache_) {
    if (entry.chunk == chunk) {
      entry.lastUse = ++useClock_;
      return entry.plain;
    }
    if (entry.lastUse < leastRecent->lastUse) leastRecent = &entry;
  }
  // Forgotten first, so a failed decompression leaves no entry that claims a chunk.
  leastRecent->chunk = SIZE_MAX;
  leastRecent->lastUse = 0;
  unpack(chunk, leastRecent->plain);
  leastRecent->chunk = chunk;
  leastRecent->lastUse = ++useClock_;
  return leastRecent->plain;
}

void LineStore::unpack(std::size_t chunk, Plain& into) const {
  const Sealed& sealed = sealed_[chunk];
  // The buffer is reused, unless it is too small or is still the size of a
  // long line's chunk that no longer needs it.
  if (into.capacity < sealed.plainBytes || into.capacity > std::max(sealed.plainBytes, chunkSize)) {
    into.capacity = std::max(sealed.plainBytes, chunkSize);
    into.bytes = std::make_unique_for_overwrite<char[]>(into.capacity);
  }
  const std::size_t plainBytes =
      ZSTD_decompressDCtx(decompressor(), into.bytes.get(), into.capacity, sealed.frame.get(), sealed.frameBytes);
  if (ZSTD_isError(plainBytes) || plainBytes != sealed.plainBytes) {
    throw std::runtime_error("line store: a sealed chunk does not decompress to its own size");
  }
  ++unpacks_;

  into.ends.clear();
  into.ends.reserve(linesIn(chunk));
  const char* in = into.bytes.get() + sealed.textBytes;
  const char* const end = into.bytes.get() + plainBytes;
  std::uint32_t offset = 0;
  while (in < end) {
    std::uint32_t length = 0;
    in = getLength(in, end, length);
    offset += length;
    into.ends.push_back(offset);
  }
}

std::size_t LineStore::linesIn(std::size_t chunk) const {
  const std::size_t next = chunk + 1 < sealed_.size() ? sealed_[chunk + 1].firstLine : sealedLines_;
  return next - sealed_[chunk].firstLine;
}

std::string_view LineStore::lineOf(const Plain& plain, std::size_t k) {
  const std::uint32_t begin = k == 0 ? 0 : plain.ends[k - 1];
  return {plain.bytes.get() + begin, plain.ends[k] - begin};
}
