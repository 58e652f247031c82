#pragma once
// The FETCH response decoder: reads the rest of one FETCH response frame (after
// its 2-byte response header) and checks its framing.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "main/error.h"

class Connection;

struct FetchParseResult {
  MaybeError error;                    // none on success
  config::RequestStruct request;       // Status, DataId, IndexCount
  std::vector<std::string> totalData;  // the data items; empty on every failure
};

// Exactly two reads per frame (frame length, then the body), so the next frame
// starts with the next byte. Clears the read deadline on success only.
FetchParseResult parseFetch(Connection& conn);

// Appends the operands to `line`, one blank between each two, then a line feed.
std::string formatDebugLine(std::string line, std::initializer_list<std::string_view> operands);
