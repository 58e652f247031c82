#pragma once
// The poll task: asks for the message store's entries one at a time, in index
// order, and never returns. A coroutine on the connection's thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/fetch_channel.h"
#include "protocol/pending_requests.h"

class Connection;

inline constexpr std::chrono::milliseconds fetchRetryDelay{500};

// The index the next request asks after, given this one's outcome, or none
// once the entry after 65535 has arrived: the 16-bit field names no later
// index, and asking after 0 again would fetch the whole store once more, and
// again, without end. An answer with more entries than the one asked for has
// shown them all, so the next request asks past them.
std::optional<std::uint16_t> nextAfter(std::uint16_t after, FetchResultStruct outcome);

// Polls until the store's index limit is reached, then writes no more
// requests and waits for the rest of the run.
asio::awaitable<void> constantFetch(Connection& conn, FetchChannel& fetchChannel, PendingRequests& pending);
