/*
 * Reads one request frame through the caller's ReadFull: the two header bytes choose the layout, a
 * fixed nine bytes for FETCH or a length taken from bytes 2 and 3 for SEND, and each layout check
 * that fails returns malformed with a rendered excerpt instead of reading on into the next frame.
 */
#include "peer/request_reader.h"

#include "peer/frames.h"

namespace peer {

namespace {

constexpr std::size_t kFetchRequestLength = 9;
constexpr std::size_t kSendRequestOverhead = 9;

// Caps the rendering at 64 bytes, so a long SEND of up to 65535 bytes does not flood the message.
std::string shortRender(const Bytes& bytes) {
  constexpr std::size_t kShown = 64;
  if (bytes.size() <= kShown) return renderBytes(bytes);
  return renderBytes(Bytes(bytes.begin(), bytes.begin() + kShown)) + " ... (" + std::to_string(bytes.size()) +
         " bytes)";
}

}  // namespace

ReadOutcome readRequest(const ReadFull& read, Bytes& frame, std::string& why) {
  using frames::kEot;
  // Trims `frame` to what was read, `at` bytes before the short read plus `got`, so the excerpt
  // shows no zero padding from the resize.
  auto partWay = [&](std::size_t got, std::size_t at) {
    frame.resize(at + got);
    why = "the connection ended part way through a request " + shortRender(frame);
    return ReadOutcome::malformed;
  };
  frame.assign(2, 0);
  std::size_t got = read(frame.data(), 2);
  // Nothing read at all is a clean end between requests, not a fault.
  if (got == 0) return ReadOutcome::end;
  if (got < 2) return partWay(got, 0);
  if (frame[0] != frames::kSoh) {
    why = "a request that does not start with SOH: " + shortRender(frame);
    return ReadOutcome::malformed;
  }
  if (frame[1] == frames::kFetch) {
    frame.resize(kFetchRequestLength);
    got = read(frame.data() + 2, kFetchRequestLength - 2);
    if (got < kFetchRequestLength - 2) return partWay(got, 2);
    if (frame.back() != kEot) {
      why = "a FETCH request that does not end with EOT: " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    return ReadOutcome::frame;
  }
  if (frame[1] == frames::kSend) {
    frame.resize(4);
    got = read(frame.data() + 2, 2);
    if (got < 2) return partWay(got, 2);
    const std::size_t length = frames::le16At(frame, 2);
    // A SEND shorter than its own fixed framing cannot exist; checking before the resize also
    // keeps `length - 4` from underflowing and `frame[6]` in range.
    if (length < kSendRequestOverhead) {
      why = "a SEND request with frame length " + std::to_string(length) + ": " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    frame.resize(length);
    got = read(frame.data() + 4, length - 4);
    if (got < length - 4) return partWay(got, 4);
    if (frame[6] != frames::kStx || frame[length - 2] != frames::kEtx || frame[length - 1] != kEot) {
      why = "a SEND request with misplaced delimiters: " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    return ReadOutcome::frame;
  }
  why = "a request of unknown type " + std::to_string(frame[1]) + ": " + shortRender(frame);
  return ReadOutcome::malformed;
}

}  // namespace peer
