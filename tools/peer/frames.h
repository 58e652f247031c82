#pragma once
// Frames of the chat protocol built byte by byte, for the local server's
// answers and for every test that writes or expects a frame. The byte values
// are written out here on purpose instead of being taken from the client's
// tables in source/protocol/config: a wrong value there must make a test fail, not
// travel into the frames the test compares against.
//
// Requests:  SOH type(5 SEND, 6 FETCH) ..., ending in EOT.
// Responses: a 2-byte header (0, type), then for FETCH the frame length, which
// counts the header and itself too.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frames {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSoh = 1;
inline constexpr std::uint8_t kStx = 2;
inline constexpr std::uint8_t kEtx = 3;
inline constexpr std::uint8_t kEot = 4;
inline constexpr std::uint8_t kSend = 5;
inline constexpr std::uint8_t kFetch = 6;

inline void appendLe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The 16-bit little-endian field at `at`.
inline std::uint16_t le16At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The parts one after another, as they would arrive on one stream.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// FETCH request: SOH 6 dataId after limit EOT.
inline Bytes fetchRequest(std::uint16_t dataId, std::uint16_t after, std::uint16_t limit) {
  Bytes b{kSoh, kFetch};
  appendLe16(b, dataId);
  appendLe16(b, after);
  appendLe16(b, limit);
  b.push_back(kEot);
  return b;
}

// SEND request: SOH 5 length dataId STX data ETX EOT, the length counting
// the whole frame.
inline Bytes sendRequest(std::uint16_t dataId, std::string_view data) {
  Bytes b{kSoh, kSend};
  appendLe16(b, static_cast<std::uint16_t>(9 + data.size()));
  appendLe16(b, dataId);
  b.push_back(kStx);
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(kEtx);
  b.push_back(kEot);
  return b;
}

// SEND response: 0 5 status 0.
inline Bytes sendResponse(std::uint16_t status) {
  Bytes b{0, kSend};
  appendLe16(b, status);
  b.push_back(0);
  return b;
}

// A FETCH response from its frame length field on, the rest of the frame
// being `body` (status onwards) as it is, well-formed or not: what the decoder
// reads once the response header has been taken.
inline Bytes fetchAfterHeader(const Bytes& body) {
  Bytes b;
  b.reserve(body.size() + 2);
  appendLe16(b, static_cast<std::uint16_t>(body.size() + 4));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The fields of a FETCH response, named so that a data id cannot pass for an
// entry count: call as fetchResponse({.status = 500, .items = {"a", "b"}}).
struct FetchAnswer {
  std::uint16_t status = 0;
  std::uint16_t dataId = 1;
  std::optional<std::uint16_t> count = std::nullopt;  // the entry count field; the number of items unless given
  std::vector<std::string> items = {};
};

// A whole FETCH response, header included: one STX item ETX per item, and
// with no items STX directly before EOT.
inline Bytes fetchResponse(const FetchAnswer& answer) {
  Bytes body;
  appendLe16(body, answer.status);
  appendLe16(body, answer.dataId);
  appendLe16(body, answer.count.value_or(static_cast<std::uint16_t>(answer.items.size())));
  if (answer.items.empty()) body.push_back(kStx);
  for (const std::string& item : answer.items) {
    body.push_back(kStx);
    body.insert(body.end(), item.begin(), item.end());
    body.push_back(kEtx);
  }
  body.push_back(kEot);
  return concat({{0, kFetch}, fetchAfterHeader(body)});
}

}  // namespace frames
