#pragma once
// The local server's strict reading of requests: a frame is taken by its
// layout alone, so anything off it (bytes of two frames mixed, a wrong
// delimiter, a length that cannot be) shows as a framing fault instead of
// being read past.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "peer/peer_server.h"

namespace peer {

// Reads until `n` bytes are there or the stream ends; returns how many arrived.
using ReadFull = std::function<std::size_t(std::uint8_t* out, std::size_t n)>;

enum class ReadOutcome {
  frame,      // `frame` holds one whole request
  end,        // the stream ended between requests
  malformed,  // `why` says what broke the layout; `frame` holds what was read
};

ReadOutcome readRequest(const ReadFull& read, Bytes& frame, std::string& why);

}  // namespace peer
