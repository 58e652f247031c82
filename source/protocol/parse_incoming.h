#pragma once
// The FETCH response decoder: reads the rest of one FETCH response frame (after
// its 2-byte response header) and checks its framing.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "protocol/config.h"

class Connection;

struct FetchParseResult {
  MaybeError error;                    // none on success
  config::RequestStruct request;       // Status, DataId, IndexCount
  std::vector<std::string> totalData;  // the data items; empty on every failure
};

// Decodes one frame from its frame length and the body that length gave: the
// bytes after the length field, `frameLength - 4` of them, or none when the
// length is below 4. No reads, no clock, no output: the fuzzer and the tables
// call it directly. `itemsFound`, if given, gets the number of items the data
// section held, also when they were not taken (the mismatch diagnostic names it).
FetchParseResult decodeFetch(std::uint16_t frameLength, std::span<const std::uint8_t> body,
                             std::size_t* itemsFound = nullptr);

// Reads the rest of one frame in exactly two reads (frame length, then the
// body), so the next frame starts with the next byte, and decodes it. Writes
// a diagnostic line to standard error when the item count does not match.
// Clears the read deadline on success only.
asio::awaitable<FetchParseResult> parseFetch(Connection& conn);

// Appends the operands to `line`, one blank between each two, then a line feed.
std::string formatDebugLine(std::string line, std::initializer_list<std::string_view> operands);
