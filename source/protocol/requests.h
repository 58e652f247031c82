#pragma once
// The two request encoders. Each builds one frame in a buffer reserved at its
// final size, writes it to the connection in one call and logs its bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.h"
#include "protocol/pending_requests.h"

class Connection;

// The server's message store: the data source every request of the client names.
inline constexpr std::uint16_t messageStoreId = 1;

// The largest message that can come back: a FETCH answer is at most 65535
// bytes and carries one item in 13 bytes of its own (65535 - 13). A longer
// one would still fit a SEND frame (up to 65526 bytes), be stored, and then
// be an entry that no FETCH answer can hold.
inline constexpr std::size_t maxSendDataLength = 65522;

// At most this many bytes of SEND frames wait on the connection for a server
// that does not read; past it the message page is told at once.
inline constexpr std::size_t sendQueueBound = std::size_t{4} << 20;

// SEND: queues `data` for the data source `dataId` and counts it as
// outstanding. Returns an error, having logged a "SEND Error: " line and
// written nothing, when the data cannot be sent: holding a byte that ends a
// FETCH answer's item (ETX, EOT; the reason given before any other), too long
// to be fetched back, or refused by the connection (closed, or too much
// already waiting). A frame that fails after it was queued is logged with
// "SEND Error: " when it fails, and then `failedLater` is called with why, on
// the connection's thread: the caller that took the text from the user gives
// it back there.
MaybeError sendRequest(std::uint16_t dataId, std::string_view data, Connection& conn, PendingRequests& pending,
                       std::function<void(const Error&)> failedLater = {});

// FETCH: asks data source `dataId` for up to `limit` entries after `after`,
// and counts it as outstanding. The write's result is not looked at: a dead
// connection shows on the receive side.
void fetchRequest(std::uint16_t dataId, std::uint16_t after, std::uint16_t limit, Connection& conn,
                  PendingRequests& pending);
