/*
 * Keeps the state every connection shares behind one mutex: record() counts and keeps each
 * well-formed request and appends SEND payloads to data ids that exist, while answer() builds
 * replies from the entries as they stand, with forced statuses and fault modes applied last to the
 * encoded FETCH answer.
 */
#include "peer/store.h"

#include "peer/frames.h"

namespace peer {

namespace {

constexpr std::uint16_t kValidOk = 500;
constexpr std::uint16_t kDataIdNotFound = 600;
constexpr std::uint8_t kUnknownType = 7;
constexpr std::size_t kMaxFrame = 65535;

}  // namespace

Store::Store(const Options& options) : options_(options) {
  // Data ids 1 and 2 exist from the start, empty unless seeded; any other id is answered as not
  // found.
  entries_[1] = {};
  entries_[2] = {};
  for (int i = 1; i <= options.seed; ++i) {
    std::string text;
    for (char ch : options.seedPattern) {
      // Each '%' becomes the 1-based index: with pattern "entry %" and seed 3, data id 1 holds
      // "entry 1", "entry 2" and "entry 3".
      if (ch == '%') {
        text += std::to_string(i);
      } else {
        text += ch;
      }
    }
    entries_[1].push_back(std::move(text));
  }
}

void Store::record(const Bytes& request) {
  std::lock_guard lock(mutex_);
  if (options_.keepRequests) received_.push_back(request);
  if (request[1] == frames::kFetch) {
    ++fetches_;
  } else {
    ++sends_;
    const auto it = entries_.find(frames::le16At(request, 4));
    // The payload lies between the 7-byte head (SOH, type, length, data id, STX) and the trailing
    // ETX and EOT; a SEND to an unknown id is counted but stored nowhere.
    if (it != entries_.end()) it->second.emplace_back(request.begin() + 7, request.end() - 2);
  }
}

Bytes Store::answer(const Bytes& request) const {
  if (request[1] == frames::kFetch) return fetchAnswer(request);
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = entries_.count(frames::le16At(request, 4)) != 0;
  }
  return frames::sendResponse(known ? kValidOk : kDataIdNotFound);
}

Bytes Store::fetchAnswer(const Bytes& request) const {
  frames::FetchAnswer answer{.status = kValidOk, .dataId = frames::le16At(request, 2)};
  const std::uint16_t after = frames::le16At(request, 4);
  const std::uint16_t limit = frames::le16At(request, 6);
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(answer.dataId);
    if (it == entries_.end()) {
      answer.status = kDataIdNotFound;
    } else if (after >= it->second.size()) {
      answer.items.emplace_back();  // nothing after `after`: the answer with one empty item
    } else {
      // Starting from 11, each item adds its size plus 2, and items stop at `limit` or once the
      // next one would take the frame past 65535.
      std::size_t frame = 11;
      for (std::size_t i = after; i < it->second.size() && answer.items.size() < limit; ++i) {
        if (frame + it->second[i].size() + 2 > kMaxFrame) break;
        frame += it->second[i].size() + 2;
        answer.items.push_back(it->second[i]);
      }
    }
  }
  // A forced status replaces the store's, even not found, and with fetchStatusWithItems off the
  // answer carries no items at all.
  if (options_.fetchStatus) {
    answer.status = *options_.fetchStatus;
    if (!options_.fetchStatusWithItems) answer.items.clear();
  }
  Bytes bytes = frames::fetchResponse(answer);
  if (options_.fault == Fault::malformedFetch) bytes.back() = frames::kEtx;
  if (options_.fault == Fault::unknownType) bytes.insert(bytes.begin(), {0, kUnknownType});
  return bytes;
}

std::vector<Bytes> Store::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t Store::fetchCount() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::size_t Store::sendCount() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

std::vector<std::string> Store::entries(std::uint16_t dataId) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(dataId);
  return it == entries_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace peer
