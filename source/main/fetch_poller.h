#pragma once
// The poll task: asks for the message store's entries one at a time, in index
// order, and never returns.

#include <chrono>
#include <cstdint>

#include "fetch_channel.h"

class Connection;

inline constexpr std::chrono::milliseconds fetchRetryDelay{500};

// The index the next request asks after, given this one's outcome. 16-bit
// arithmetic: after 65535 comes 0.
std::uint16_t nextAfter(std::uint16_t after, FetchResultStruct outcome);

[[noreturn]] void constantFetch(Connection& conn, FetchChannel& fetchChannel);
