#pragma once
// The two request encoders. Each builds one frame in a buffer reserved at its
// final size, writes it to the connection in one call and logs its bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.h"

class Connection;

// The largest SEND data that still fits the 16-bit frame length (65535 - 9).
inline constexpr std::size_t maxSendDataLength = 65526;

// SEND: adds `data` to the data source `dataId`. Write failures are not
// reported (a dead connection shows on the receive side). The one error it
// returns is a refusal: data longer than maxSendDataLength would wrap the frame
// length, so nothing is written and a "SEND Error: " line is logged instead.
MaybeError sendRequest(std::uint16_t dataId, std::string_view data, Connection& conn);

// FETCH: asks data source `dataId` for up to `limit` entries after `after`.
void fetchRequest(std::uint16_t dataId, std::uint16_t after, std::uint16_t limit, Connection& conn);
